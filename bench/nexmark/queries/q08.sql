-- Monitor new users: the persons who opened an auction in the 10-second window in which they
-- registered. GROUP BY needs an aggregate here: each side counts rows the outer query drops, and
-- the windows' equality moves to WHERE (ON takes one equality).

CREATE TABLE person (
  id BIGINT, name VARCHAR, email_address VARCHAR, credit_card VARCHAR, city VARCHAR, state VARCHAR,
  date_time TIMESTAMP(3), extra VARCHAR
) WITH (connector = 'file', format = 'json', path = '${NEXMARK_DATA}/person.jsonl',
        event_time_column = 'date_time', watermark_delay_ms = '2000');

CREATE TABLE auction (
  id BIGINT, item_name VARCHAR, description VARCHAR, initial_bid BIGINT, reserve BIGINT,
  date_time TIMESTAMP(3), expires TIMESTAMP(3), seller BIGINT, category BIGINT, extra VARCHAR
) WITH (connector = 'file', format = 'json', path = '${NEXMARK_DATA}/auction.jsonl',
        event_time_column = 'date_time', watermark_delay_ms = '2000');

CREATE TABLE q8 (id BIGINT, name VARCHAR, starttime BIGINT)
  WITH (connector = 'collect', changelog = 'true');

INSERT INTO q8
SELECT P.id, P.name, P.starttime
FROM (
  SELECT id, name, window_start AS starttime, window_end AS endtime, COUNT(*) AS n
  FROM person
  GROUP BY id, name, TUMBLE(date_time, INTERVAL '10' SECOND)
) AS P
JOIN (
  SELECT seller, window_start AS starttime, window_end AS endtime, COUNT(*) AS n
  FROM auction
  GROUP BY seller, TUMBLE(date_time, INTERVAL '10' SECOND)
) AS A ON P.id = A.seller
WHERE P.starttime = A.starttime AND P.endtime = A.endtime;
