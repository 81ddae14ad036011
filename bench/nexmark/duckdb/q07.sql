SELECT B.auction, B.price, B.bidder, B.date_time, B.extra
FROM bid AS B
JOIN (SELECT date_time - date_time % 10000 + 10000 AS window_end, max(price) AS maxprice FROM bid GROUP BY 1) AS W
  ON B.price = W.maxprice
WHERE B.date_time BETWEEN W.window_end - 10000 AND W.window_end;
