-- Processing-time windows: cannot be expressed. Time enters a query only through a table's
-- event-time column, so there is no processing-time attribute to window on, and a count per
-- processing-time window of an unbounded input has no answer to check. The usual form, which
-- the binder refuses:

CREATE TABLE bid (
  auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, date_time TIMESTAMP(3),
  extra VARCHAR
) WITH (connector = 'file', format = 'json', path = '${NEXMARK_DATA}/bid.jsonl',
        event_time_column = 'date_time', watermark_delay_ms = '2000');

CREATE TABLE q12 (bidder BIGINT, bid_count BIGINT, starttime BIGINT, endtime BIGINT)
  WITH (connector = 'collect');

INSERT INTO q12
SELECT bidder, COUNT(*) AS bid_count, window_start AS starttime, window_end AS endtime
FROM (SELECT auction, bidder, price, PROCTIME() AS p_time FROM bid) AS B
GROUP BY bidder, TUMBLE(p_time, INTERVAL '10' SECOND);
