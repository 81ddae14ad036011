SELECT P.id, P.name, P.starttime
FROM (SELECT DISTINCT id, name, date_time - date_time % 10000 AS starttime FROM person) AS P
JOIN (SELECT DISTINCT seller, date_time - date_time % 10000 AS starttime FROM auction) AS A
  ON P.id = A.seller AND P.starttime = A.starttime;
