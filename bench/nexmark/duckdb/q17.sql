SELECT
  auction,
  strftime(epoch_ms(date_time), '%Y-%m-%d') AS day,
  count(*),
  count(*) FILTER (WHERE price < 10000),
  count(*) FILTER (WHERE price >= 10000 AND price < 1000000),
  count(*) FILTER (WHERE price >= 1000000),
  min(price),
  max(price),
  avg(price),
  sum(price)
FROM bid
GROUP BY auction, day;
