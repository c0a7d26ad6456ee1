// The time macros the backend replaces with the query's range in epoch milliseconds. Its
// check is a plain substring test, so the editor warns by the same test.
export const FROM_MACRO = '$from';
export const TO_MACRO = '$to';

export function missingTimeMacros(sql: string): string[] {
  return [FROM_MACRO, TO_MACRO].filter((m) => !sql.includes(m));
}

// `$from` or `$to` as a whole token: `$fromDate` is some other dashboard variable.
const TIME_MACRO = /\$(?:from|to)(?![A-Za-z0-9_])/g;

// Replaces dashboard variables in `sql` through `replace` while leaving the time macros for
// the backend, even when a dashboard defines variables of the same names.
export function interpolateSql(sql: string, replace: (text: string) => string): string {
  let out = '';
  let last = 0;
  for (const m of sql.matchAll(TIME_MACRO)) {
    const at = m.index ?? 0;
    out += replace(sql.slice(last, at)) + m[0];
    last = at + m[0].length;
  }
  return out + replace(sql.slice(last));
}
