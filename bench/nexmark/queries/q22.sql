-- Get URL directories: every bid with the first three directories of its URL.

CREATE TABLE bid (
  auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, date_time TIMESTAMP(3),
  extra VARCHAR
) WITH (connector = 'file', format = 'json', path = '${NEXMARK_DATA}/bid.jsonl',
        event_time_column = 'date_time', watermark_delay_ms = '2000');

CREATE TABLE q22 (
  auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, dir1 VARCHAR, dir2 VARCHAR, dir3 VARCHAR
)
  WITH (connector = 'collect');

INSERT INTO q22
SELECT auction, bidder, price, channel,
  SPLIT_INDEX(url, '/', 3) AS dir1, SPLIT_INDEX(url, '/', 4) AS dir2, SPLIT_INDEX(url, '/', 5) AS dir3
FROM bid;
