-- Average closing price per category: the highest bid of each auction while it was open,
-- averaged per category. The join reaches as far as the longest auction (20 s) and the WHERE
-- keeps the bids before each auction's own end: the join bounds are constants.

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

CREATE TABLE q4 (category BIGINT, avg_final DOUBLE)
  WITH (connector = 'collect', changelog = 'true');

INSERT INTO q4
SELECT Q.category, AVG(Q.final) AS avg_final
FROM (
  SELECT A.id AS id, A.category AS category, MAX(B.price) AS final
  FROM bid AS B JOIN auction AS A
    ON B.auction = A.id AND B.date_time BETWEEN A.date_time AND A.date_time + INTERVAL '20' SECOND
  WHERE B.date_time <= A.expires
  GROUP BY A.id, A.category
) AS Q
GROUP BY Q.category;
