-- Each seller's mean over its 11 most recent winning bids.
WITH winners AS (
  SELECT A.*, B.auction, B.bidder, B.price, B.date_time AS bid_date_time, B.extra AS bid_extra,
    ROW_NUMBER() OVER (PARTITION BY A.id ORDER BY B.price DESC, B.date_time) AS rownum
  FROM auction AS A JOIN bid AS B ON A.id = B.auction AND B.date_time BETWEEN A.date_time AND A.expires
)
SELECT seller, avg(price)
FROM (
  SELECT seller, price, ROW_NUMBER() OVER (PARTITION BY seller ORDER BY bid_date_time DESC) AS recent
  FROM winners WHERE rownum = 1
)
WHERE recent <= 11
GROUP BY seller;
