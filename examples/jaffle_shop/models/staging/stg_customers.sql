select
    id as customer_id,
    first_name,
    last_name,
    upper(country) as country_code
from {{ source('raw', 'raw_customers') }}
