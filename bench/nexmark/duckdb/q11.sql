-- A bid more than 10 s after the bidder's previous one opens a session.
WITH marked AS (
  SELECT bidder, date_time,
    CASE WHEN date_time - lag(date_time) OVER (PARTITION BY bidder ORDER BY date_time) <= 10000 THEN 0 ELSE 1 END
      AS opens
  FROM bid
), numbered AS (
  SELECT bidder, date_time, sum(opens) OVER (PARTITION BY bidder ORDER BY date_time ROWS UNBOUNDED PRECEDING) AS session
  FROM marked
)
SELECT bidder, count(*), min(date_time), max(date_time) + 10000
FROM numbered
GROUP BY bidder, session;
