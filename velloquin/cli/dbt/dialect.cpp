// The warehouse dialects and dbt versions the tool works with.
#include "extension/idioms.hpp"

// Registers two string enums on the module, each member's value being the plain text it stands
// for.
VQ_MODULE("velloquin.cli.dbt.dialect") {
  // Values are the same lowercase strings the clone code compares a project's dialect with, such
  // as "snowflake" or "postgres".
  vq::make_str_enum(m, "DBTDialect",
                    {{"BIGQUERY", "bigquery"},
                     {"SNOWFLAKE", "snowflake"},
                     {"DATABRICKS", "databricks"},
                     {"REDSHIFT", "redshift"},
                     {"POSTGRES", "postgres"},
                     {"DUCKDB", "duckdb"}});
  // Values are major.minor strings; names use an underscore since a dot cannot appear in a name.
  vq::make_str_enum(m, "DBTVersion",
                    {{"v1_3", "1.3"},
                     {"v1_4", "1.4"},
                     {"v1_5", "1.5"},
                     {"v1_6", "1.6"},
                     {"v1_7", "1.7"},
                     {"v1_8", "1.8"},
                     {"v1_9", "1.9"}});
}
