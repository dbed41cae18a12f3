with orders as (
    select * from {{ ref('stg_orders') }}
),

payments as (
    select * from {{ ref('int_order_payments') }}
)

select
    orders.order_id,
    orders.customer_id,
    orders.order_date,
    orders.status,
    coalesce(payments.total_amount, 0) as amount,
    payments.payment_count
from orders
left join payments on orders.order_id = payments.order_id
where orders.status <> 'placed'
