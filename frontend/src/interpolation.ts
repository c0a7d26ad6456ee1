import { ScopedVars } from '@grafana/data';

import { interpolateSql, replaceOutside } from './macros';

// How dashboard variables become SQL text, as in Grafana's own SQL data sources: the value of
// a variable that allows several values (or "All") is a list of string literals, each value
// quoted with ' doubled; a single-value variable only has its ' doubled, because the query
// carries the quotes itself (host = '$host'). Numbers are written as they are. Grafana calls
// this only where the SQL names no format of its own (${host:csv} keeps its format), and
// not for a custom "All" value, which goes in unchanged.
export function formatSqlValue(value: unknown, variable?: { multi?: boolean; includeAll?: boolean }): string {
  if (Array.isArray(value)) {
    return value.map((v) => quoteLiteral(String(v))).join(',');
  }
  if (typeof value === 'number') {
    return String(value);
  }
  const text = String(value ?? '');
  return variable?.multi || variable?.includeAll ? quoteLiteral(text) : text.replace(/'/g, "''");
}

function quoteLiteral(text: string): string {
  return `'${text.replace(/'/g, "''")}'`;
}

// Grafana's variable service as far as the data source uses it.
export interface VariableReplacer {
  replace(target?: string, scopedVars?: ScopedVars, format?: string | Function): string;
}

export function interpolateQuerySql(sql: string, templateSrv: VariableReplacer, scopedVars: ScopedVars): string {
  return interpolateSql(sql, (text) => templateSrv.replace(text, scopedVars, formatSqlValue));
}

// The placeholders of the series alias, which the backend fills per series: a dashboard
// variable of the same name must not take their place.
const ALIAS_PLACEHOLDER = /\$(?:tag_[A-Za-z0-9_]*|field_name(?![A-Za-z0-9_]))/g;

// The alias is a display name, not SQL: variables get Grafana's default format there.
export function interpolateAlias(alias: string, templateSrv: VariableReplacer, scopedVars: ScopedVars): string {
  return replaceOutside(alias, ALIAS_PLACEHOLDER, (text) => templateSrv.replace(text, scopedVars));
}
