-- Highest bid: the bids that carry the highest price of their 10-second window. The windows
-- are a named query, so that the time condition joins them as an interval join (a WHERE compares
-- a column with a constant only).

CREATE TABLE bid (
  auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, date_time TIMESTAMP(3),
  extra VARCHAR
) WITH (connector = 'file', format = 'json', path = '${NEXMARK_DATA}/bid.jsonl',
        event_time_column = 'date_time', watermark_delay_ms = '2000');

CREATE TABLE q7 (auction BIGINT, price BIGINT, bidder BIGINT, date_time TIMESTAMP(3), extra VARCHAR)
  WITH (connector = 'collect', changelog = 'true');

INSERT INTO q7
WITH B1 AS (
  SELECT MAX(price) AS maxprice, window_end AS date_time
  FROM bid
  GROUP BY TUMBLE(date_time, INTERVAL '10' SECOND)
)
SELECT B.auction, B.price, B.bidder, B.date_time, B.extra
FROM bid AS B
JOIN B1 ON B.price = B1.maxprice AND B.date_time BETWEEN B1.date_time - INTERVAL '10' SECOND AND B1.date_time;
