"""Stand-ins for the services and tools that tests must not reach for real."""
