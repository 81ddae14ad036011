-- Bounded side input join: each bid with the side input's value for its auction. The side
-- input is a bounded table joined by a regular join on a key computed in a derived table,
-- instead of a lookup at processing time.

CREATE TABLE bid (
  auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, date_time TIMESTAMP(3),
  extra VARCHAR
) WITH (connector = 'file', format = 'json', path = '${NEXMARK_DATA}/bid.jsonl',
        event_time_column = 'date_time', watermark_delay_ms = '2000');

CREATE TABLE side_input (key BIGINT, value VARCHAR)
  WITH (connector = 'file', format = 'json', path = '${NEXMARK_DATA}/side_input.jsonl');

CREATE TABLE q13 (auction BIGINT, bidder BIGINT, price BIGINT, date_time TIMESTAMP(3), value VARCHAR)
  WITH (connector = 'collect', changelog = 'true');

INSERT INTO q13
SELECT B.auction, B.bidder, B.price, B.date_time, S.value
FROM (SELECT auction, bidder, price, date_time, MOD(auction, 10000) AS side_key FROM bid) AS B
JOIN side_input AS S ON B.side_key = S.key;
