-- Add channel id: the bids of a known channel or with a channel_id in their URL, with that id.
-- The values the WHERE tests are computed in a derived table: a predicate compares columns.

CREATE TABLE bid (
  auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, date_time TIMESTAMP(3),
  extra VARCHAR
) WITH (connector = 'file', format = 'json', path = '${NEXMARK_DATA}/bid.jsonl',
        event_time_column = 'date_time', watermark_delay_ms = '2000');

CREATE TABLE q21 (auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, channel_id VARCHAR)
  WITH (connector = 'collect');

INSERT INTO q21
SELECT auction, bidder, price, channel,
  CASE
    WHEN lower_channel = 'apple' THEN '0'
    WHEN lower_channel = 'google' THEN '1'
    WHEN lower_channel = 'facebook' THEN '2'
    WHEN lower_channel = 'baidu' THEN '3'
    ELSE url_channel_id
  END AS channel_id
FROM (
  SELECT auction, bidder, price, channel, LOWER(channel) AS lower_channel,
    REGEXP_EXTRACT(url, '(&|^)channel_id=([^&]*)', 2) AS url_channel_id
  FROM bid
) AS B
WHERE url_channel_id IS NOT NULL OR lower_channel IN ('apple', 'google', 'facebook', 'baidu');
