import { DataQuery, DataSourceJsonData } from '@grafana/data';

// The query model the backend reads: it takes `rawQuery` when `isRawQuery` is true, treats
// the format "table" as a table and anything else as time series, names series by `alias`
// and shifts their time stamps by `offset`. The editor always writes raw SQL.
export interface TarnvikQuery extends DataQuery {
  rawQuery?: string;
  isRawQuery?: boolean;
  format?: QueryFormat;
  alias?: string;
  offset?: string;
}

export type QueryFormat = 'time_series' | 'table';

export const FORMAT_OPTIONS: Array<{ label: string; value: QueryFormat }> = [
  { label: 'Time series', value: 'time_series' },
  { label: 'Table', value: 'table' },
];

export const DEFAULT_SQL =
  'SELECT time, host, value\nFROM measurement\nWHERE time >= $from AND time < $to\nORDER BY time';

export const DEFAULT_QUERY: Partial<TarnvikQuery> = {
  rawQuery: DEFAULT_SQL,
  isRawQuery: true,
  format: 'time_series',
  alias: '',
  offset: '',
};

// A dashboard variable's query, as Grafana stores it: the model of a table query. Dashboards
// saved by hand may hold the SQL as a plain string.
export type VariableQuery = TarnvikQuery;

export function toVariableQuery(query: VariableQuery | string | undefined): TarnvikQuery {
  const base = typeof query === 'string' ? { refId: 'variable', rawQuery: query } : query ?? { refId: 'variable' };
  return { ...base, refId: base.refId || 'variable', isRawQuery: true, format: 'table', alias: '', offset: '' };
}

// An annotation's query: a table query, started from an example.
export const ANNOTATION_SQL =
  'SELECT time, timeend, text, tags\nFROM events\nWHERE time >= $from AND time < $to\nORDER BY time';

export function toAnnotationTarget(target: Partial<TarnvikQuery> | undefined): TarnvikQuery {
  return {
    ...target,
    refId: target?.refId || 'Anno',
    rawQuery: target?.rawQuery ?? '',
    isRawQuery: true,
    format: 'table',
    alias: '',
    offset: '',
  };
}

// The backend refuses settings whose JSON data holds anything but strings, so every member
// here is a string.
export interface TarnvikOptions extends DataSourceJsonData {
  database?: string;
}

export interface TarnvikSecureJsonData {
  basicAuthPassword?: string;
}
