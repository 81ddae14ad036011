-- Winning bids: each auction with its highest bid (the earliest of equal ones) placed while it
-- was open. The join bounds as in q4; the columns are listed where the usual form writes A.*.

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

CREATE TABLE q9 (id BIGINT, item_name VARCHAR, description VARCHAR, initial_bid BIGINT, reserve BIGINT,
  date_time TIMESTAMP(3), expires TIMESTAMP(3), seller BIGINT, category BIGINT, extra VARCHAR,
  auction BIGINT, bidder BIGINT, price BIGINT, bid_date_time TIMESTAMP(3), bid_extra VARCHAR)
  WITH (connector = 'collect', changelog = 'true');

INSERT INTO q9
SELECT id, item_name, description, initial_bid, reserve, date_time, expires, seller, category, extra,
  auction, bidder, price, bid_date_time, bid_extra
FROM (
  SELECT *, ROW_NUMBER() OVER (PARTITION BY id ORDER BY price DESC, bid_date_time) AS rownum
  FROM (
    SELECT A.id AS id, A.item_name AS item_name, A.description AS description, A.initial_bid AS initial_bid,
      A.reserve AS reserve, A.date_time AS date_time, A.expires AS expires, A.seller AS seller,
      A.category AS category, A.extra AS extra, B.auction AS auction, B.bidder AS bidder, B.price AS price,
      B.date_time AS bid_date_time, B.extra AS bid_extra
    FROM bid AS B JOIN auction AS A
      ON B.auction = A.id AND B.date_time BETWEEN A.date_time AND A.date_time + INTERVAL '20' SECOND
    WHERE B.date_time <= A.expires
  ) AS AB
) AS R
WHERE rownum <= 1;
