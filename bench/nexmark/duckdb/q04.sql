SELECT category, avg(final)
FROM (
  SELECT A.id, A.category, max(B.price) AS final
  FROM auction AS A JOIN bid AS B ON A.id = B.auction AND B.date_time BETWEEN A.date_time AND A.expires
  GROUP BY A.id, A.category
)
GROUP BY category;
