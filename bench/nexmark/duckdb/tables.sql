-- The generated files as views. Times stay BIGINT epoch milliseconds, as the engine's rows
-- hold them; epoch_ms() turns one into a TIMESTAMP where a query needs its calendar fields.

CREATE OR REPLACE VIEW person AS SELECT * FROM read_json('${NEXMARK_DATA}/person.jsonl',
  format = 'newline_delimited', columns = {
    id: 'BIGINT', name: 'VARCHAR', email_address: 'VARCHAR', credit_card: 'VARCHAR', city: 'VARCHAR',
    state: 'VARCHAR', date_time: 'BIGINT', extra: 'VARCHAR'});

CREATE OR REPLACE VIEW auction AS SELECT * FROM read_json('${NEXMARK_DATA}/auction.jsonl',
  format = 'newline_delimited', columns = {
    id: 'BIGINT', item_name: 'VARCHAR', description: 'VARCHAR', initial_bid: 'BIGINT', reserve: 'BIGINT',
    date_time: 'BIGINT', expires: 'BIGINT', seller: 'BIGINT', category: 'BIGINT', extra: 'VARCHAR'});

CREATE OR REPLACE VIEW bid AS SELECT * FROM read_json('${NEXMARK_DATA}/bid.jsonl',
  format = 'newline_delimited', columns = {
    auction: 'BIGINT', bidder: 'BIGINT', price: 'BIGINT', channel: 'VARCHAR', url: 'VARCHAR',
    date_time: 'BIGINT', extra: 'VARCHAR'});

CREATE OR REPLACE VIEW side_input AS SELECT * FROM read_json('${NEXMARK_DATA}/side_input.jsonl',
  format = 'newline_delimited', columns = {key: 'BIGINT', value: 'VARCHAR'});
