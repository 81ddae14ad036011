-- Calculation: bids between a million and fifty million euros, with the time of day of their
-- hour and the number of c letters in extra (a SQL function here).

CREATE TABLE bid (
  auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, date_time TIMESTAMP(3),
  extra VARCHAR
) WITH (connector = 'file', format = 'json', path = '${NEXMARK_DATA}/bid.jsonl',
        event_time_column = 'date_time', watermark_delay_ms = '2000');

CREATE FUNCTION count_char(s VARCHAR, c VARCHAR) RETURNS BIGINT LANGUAGE sql
  AS 'length(s) - length(replace(s, c, ''''))';

CREATE TABLE q14 (auction BIGINT, bidder BIGINT, price DECIMAL(23, 3), bid_time_type VARCHAR, date_time TIMESTAMP(3),
  extra VARCHAR, c_counts BIGINT)
  WITH (connector = 'collect');

INSERT INTO q14
SELECT auction, bidder, 0.908 * price AS price,
  CASE
    WHEN EXTRACT(HOUR FROM date_time) >= 8 AND EXTRACT(HOUR FROM date_time) <= 18 THEN 'dayTime'
    WHEN EXTRACT(HOUR FROM date_time) <= 6 OR EXTRACT(HOUR FROM date_time) >= 20 THEN 'nightTime'
    ELSE 'otherTime'
  END AS bid_time_type,
  date_time, extra, count_char(extra, 'c') AS c_counts
FROM bid
WHERE 0.908 * price > 1000000 AND 0.908 * price < 50000000;
