-- Local item suggestion: who sells in category 10 in Oregon, Idaho or California.

CREATE TABLE auction (
  id BIGINT, item_name VARCHAR, description VARCHAR, initial_bid BIGINT, reserve BIGINT,
  date_time TIMESTAMP(3), expires TIMESTAMP(3), seller BIGINT, category BIGINT, extra VARCHAR
) WITH (connector = 'file', format = 'json', path = '${NEXMARK_DATA}/auction.jsonl',
        event_time_column = 'date_time', watermark_delay_ms = '2000');

CREATE TABLE person (
  id BIGINT, name VARCHAR, email_address VARCHAR, credit_card VARCHAR, city VARCHAR, state VARCHAR,
  date_time TIMESTAMP(3), extra VARCHAR
) WITH (connector = 'file', format = 'json', path = '${NEXMARK_DATA}/person.jsonl',
        event_time_column = 'date_time', watermark_delay_ms = '2000');

CREATE TABLE q3 (name VARCHAR, city VARCHAR, state VARCHAR, id BIGINT)
  WITH (connector = 'collect', changelog = 'true');

INSERT INTO q3
SELECT P.name, P.city, P.state, A.id
FROM auction AS A JOIN person AS P ON A.seller = P.id
WHERE A.category = 10 AND (P.state = 'OR' OR P.state = 'ID' OR P.state = 'CA');
