-- Bounded side input join: each bid with the side input's value for its auction. The side
-- input is a lookup table: the asynchronous function nexmark_side_input fetches its row for
-- each bid (the suite's tests load it from their user-code plugin, over the generated
-- side_input.jsonl). A lookup join's ON clause compares two columns, so the key is computed
-- in a CTE.

CREATE TABLE bid (
  auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, date_time TIMESTAMP(3),
  extra VARCHAR
) WITH (connector = 'file', format = 'json', path = '${NEXMARK_DATA}/bid.jsonl',
        event_time_column = 'date_time', watermark_delay_ms = '2000');

CREATE TABLE side_input (key BIGINT, value VARCHAR)
  WITH (connector = 'lookup', function = 'nexmark_side_input');

CREATE TABLE q13 (auction BIGINT, bidder BIGINT, price BIGINT, date_time TIMESTAMP(3), value VARCHAR)
  WITH (connector = 'collect', changelog = 'true');

INSERT INTO q13
WITH B AS (SELECT auction, bidder, price, date_time, MOD(auction, 10000) AS side_key FROM bid)
SELECT B.auction, B.bidder, B.price, B.date_time, S.value
FROM B JOIN side_input AS S ON B.side_key = S.key;
