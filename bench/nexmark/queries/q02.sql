-- Selection: the bids on every 123rd auction.

CREATE TABLE bid (
  auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, date_time TIMESTAMP(3),
  extra VARCHAR
) WITH (connector = 'file', format = 'json', path = '${NEXMARK_DATA}/bid.jsonl',
        event_time_column = 'date_time', watermark_delay_ms = '2000');

CREATE TABLE q2 (auction BIGINT, price BIGINT)
  WITH (connector = 'collect');

INSERT INTO q2
SELECT auction, price FROM bid WHERE MOD(auction, 123) = 0;
