-- A bid is in the five 10-second windows whose start, a multiple of 2 s, is at most 8 s before it.
WITH counts AS (
  SELECT auction, starttime, count(*) AS num
  FROM (SELECT auction, date_time - date_time % 2000 - k * 2000 AS starttime FROM bid, range(0, 5) AS r(k))
  GROUP BY auction, starttime
)
SELECT c.auction, c.num
FROM counts AS c JOIN (SELECT starttime, max(num) AS maxn FROM counts GROUP BY starttime) AS m
  ON c.starttime = m.starttime
WHERE c.num >= m.maxn;
