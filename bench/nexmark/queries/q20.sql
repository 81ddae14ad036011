-- Expand bid with auction: the bids on category-10 auctions with their auction's columns.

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

CREATE TABLE q20 (auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, date_time TIMESTAMP(3),
  extra VARCHAR, item_name VARCHAR, description VARCHAR, initial_bid BIGINT, reserve BIGINT,
  auction_date_time TIMESTAMP(3), expires TIMESTAMP(3), seller BIGINT, category BIGINT, auction_extra VARCHAR)
  WITH (connector = 'collect', changelog = 'true');

INSERT INTO q20
SELECT B.auction, B.bidder, B.price, B.channel, B.url, B.date_time, B.extra,
  A.item_name, A.description, A.initial_bid, A.reserve, A.date_time AS auction_date_time, A.expires,
  A.seller, A.category, A.extra AS auction_extra
FROM bid AS B JOIN auction AS A ON B.auction = A.id
WHERE A.category = 10;
