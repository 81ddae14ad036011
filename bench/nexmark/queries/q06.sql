-- Average selling price by seller: the mean final price of each seller's last auctions (the
-- current one and the 10 before it, by the time of the winning bid). Winning bids as in q9; on a
-- derived table the OVER frame is a per-seller view, so the result is each seller's latest mean.

CREATE TABLE auction (
  id BIGINT, item_name VARCHAR, description VARCHAR, initial_bid BIGINT, reserve BIGINT,
  date_time TIMESTAMP(3), expires TIMESTAMP(3), seller BIGINT, category BIGINT, extra VARCHAR
) WITH (connector = 'file', format = 'json', path = '${NEXMARK_DATA}/auction.jsonl',
        event_time_column = 'date_time', watermark_delay_ms = '2000');

CREATE TABLE bid (
  auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, date_time TIMESTAMP(3),
  extra VARCHAR
) WITH (connector = 'file', format = 'json', path = '${NEXMARK_DATA}/bid.jsonl',
        event_time_column = 'date_time', watermark_delay_ms = '2000');

CREATE TABLE q6 (seller BIGINT, avg_price DOUBLE)
  WITH (connector = 'collect', changelog = 'true');

INSERT INTO q6
SELECT seller,
  AVG(price) OVER (PARTITION BY seller ORDER BY date_time ROWS BETWEEN 10 PRECEDING AND CURRENT ROW) AS avg_price
FROM (
  SELECT id, seller, price, date_time
  FROM (
    SELECT *, ROW_NUMBER() OVER (PARTITION BY id ORDER BY price DESC, date_time) AS rownum
    FROM (
      SELECT A.id AS id, A.seller AS seller, B.price AS price, B.date_time AS date_time
      FROM bid AS B JOIN auction AS A
        ON B.auction = A.id AND B.date_time BETWEEN A.date_time AND A.date_time + INTERVAL '20' SECOND
      WHERE B.date_time <= A.expires
    ) AS AB
  ) AS R
  WHERE rownum <= 1
) AS Q;
