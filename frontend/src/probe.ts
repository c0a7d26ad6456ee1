import { DataFrame, DataQueryResponse, TestDataSourceResponse } from '@grafana/data';

// The probe that "Save & test" runs through the backend. The backend refuses health checks,
// so a query that uses both time macros (which every query must) and touches no table is the
// cheapest way to exercise the whole path: settings, endpoint, credentials and database. Its
// answer proves more than that no error came back: only a Tarnvik SQL endpoint that ran it
// answers one row holding the very range that was sent.
export const PROBE_SQL = 'SELECT $from AS from_ms, $to AS to_ms';
export const PROBE_OK = 'Data source is working: the endpoint ran the probe query and returned the time range sent';
const NOT_TARNVIK = 'The URL may not point to a Tarnvik SQL endpoint.';

const fail = (message: string, details?: string): TestDataSourceResponse => ({
  status: 'error',
  message,
  ...(details ? { details: { message: details } } : {}),
});

// What the answer to the probe sent with range [from, to] (epoch milliseconds) says.
export function judgeProbe(response: DataQueryResponse, from: number, to: number): TestDataSourceResponse {
  const error = response.errors?.[0] ?? response.error;
  if (error) {
    const message = error.message || 'The probe query failed';
    return fail(message, errorHint(message));
  }
  const frames: DataFrame[] = response.data ?? [];
  if (frames.length === 0) {
    return fail('The probe query returned no table.', NOT_TARNVIK);
  }
  const frame = frames[0];
  if (frame.fields.length === 0) {
    // The backend reads the body as the endpoint's JSON chunks; an empty body and one that is
    // not JSON both end that reading at once and leave a table without columns.
    return fail(
      'The endpoint answered with status 200 but sent no result: its answer was empty or not the JSON a Tarnvik SQL endpoint sends.',
      NOT_TARNVIK
    );
  }
  const names = frame.fields.map((f) => f.name);
  const fromField = frame.fields.find((f) => f.name === 'from_ms');
  const toField = frame.fields.find((f) => f.name === 'to_ms');
  if (!fromField || !toField) {
    return fail(`The probe asked for the columns from_ms, to_ms, but the answer has ${names.join(', ')}.`, NOT_TARNVIK);
  }
  const rows = fromField.values.length;
  if (rows !== 1) {
    return fail(
      rows === 0
        ? 'The endpoint answered the probe query with no rows; it should return one row.'
        : `The endpoint answered the probe query with ${rows} rows; it should return one row.`,
      NOT_TARNVIK
    );
  }
  const gotFrom = Number(fromField.values[0]);
  const gotTo = Number(toField.values[0]);
  if (gotFrom !== from || gotTo !== to) {
    return fail(
      `The endpoint answered from_ms ${fromField.values[0]} and to_ms ${toField.values[0]}, but the probe sent ${from} and ${to}.`,
      NOT_TARNVIK
    );
  }
  return { status: 'success', message: PROBE_OK };
}

// What to check, for the errors whose cause the text alone does not make plain.
function errorHint(message: string): string | undefined {
  const status = /^get status (\d+),/.exec(message)?.[1];
  if (status === '401' || status === '403') {
    return 'The endpoint refused the credentials: check Basic authentication, the user and the password.';
  }
  if (status === '404') {
    return 'Check that the URL is the base address of the endpoint (queries go to /api/v2/sql under it) and that the database exists.';
  }
  if (/Couldn't connect to server|Connection refused/i.test(message)) {
    return 'Nothing accepted the connection: check the host and port of the URL, and that the endpoint is running.';
  }
  return undefined;
}
