-- Hot items: the auctions with the most bids in each 10-second window sliding by 2 seconds.
-- HOP takes (time, size, slide); the windows are joined on their start alone (the end is the
-- start plus 10 s) and the count condition moves to WHERE: ON takes one equality.

CREATE TABLE bid (
  auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, date_time TIMESTAMP(3),
  extra VARCHAR
) WITH (connector = 'file', format = 'json', path = '${NEXMARK_DATA}/bid.jsonl',
        event_time_column = 'date_time', watermark_delay_ms = '2000');

CREATE TABLE q5 (auction BIGINT, num BIGINT)
  WITH (connector = 'collect', changelog = 'true');

INSERT INTO q5
SELECT AuctionBids.auction, AuctionBids.num
FROM (
  SELECT auction, COUNT(*) AS num, window_start AS starttime, window_end AS endtime
  FROM bid
  GROUP BY auction, HOP(date_time, INTERVAL '10' SECOND, INTERVAL '2' SECOND)
) AS AuctionBids
JOIN (
  SELECT MAX(CountBids.num) AS maxn, CountBids.starttime AS starttime, CountBids.endtime AS endtime
  FROM (
    SELECT auction, COUNT(*) AS num, window_start AS starttime, window_end AS endtime
    FROM bid
    GROUP BY auction, HOP(date_time, INTERVAL '10' SECOND, INTERVAL '2' SECOND)
  ) AS CountBids
  GROUP BY CountBids.starttime, CountBids.endtime
) AS MaxBids ON AuctionBids.starttime = MaxBids.starttime
WHERE AuctionBids.num >= MaxBids.maxn;
