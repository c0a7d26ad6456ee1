// The time macros the backend replaces with the query's range in epoch milliseconds. Its
// check is a plain substring test, so the editor warns by the same test.
export const FROM_MACRO = '$from';
export const TO_MACRO = '$to';

export function missingTimeMacros(sql: string): string[] {
  return [FROM_MACRO, TO_MACRO].filter((m) => !sql.includes(m));
}

// `$from` or `$to` as a whole token: `$fromDate` is some other dashboard variable.
const TIME_MACRO = /\$(?:from|to)(?![A-Za-z0-9_])/g;

// Replaces dashboard variables in `text` through `replace` everywhere but in the matches of
// `kept` (a global pattern), which stay as they are.
export function replaceOutside(text: string, kept: RegExp, replace: (text: string) => string): string {
  let out = '';
  let last = 0;
  for (const m of text.matchAll(kept)) {
    const at = m.index ?? 0;
    out += replace(text.slice(last, at)) + m[0];
    last = at + m[0].length;
  }
  return out + replace(text.slice(last));
}

// Replaces dashboard variables in `sql` while leaving the time macros for the backend, even
// when a dashboard defines variables of the same names.
export function interpolateSql(sql: string, replace: (text: string) => string): string {
  return replaceOutside(sql, TIME_MACRO, replace);
}

// Every query must carry both macros, also a lookup that does not depend on the time range
// (the values of a variable, say). This trailing comment carries them: the backend replaces
// them with numbers inside the comment, and the endpoint ignores comments.
export const TIME_RANGE_UNUSED = '/* time range not used: $from $to */';

export function ignoresTimeRange(sql: string): boolean {
  return sql.includes(TIME_RANGE_UNUSED);
}

// Appends the comment, before a final semicolon: an endpoint that takes one statement may
// refuse anything after it.
export function withTimeRangeUnused(sql: string): string {
  if (ignoresTimeRange(sql)) {
    return sql;
  }
  const end = /\s*(;\s*)?$/.exec(sql);
  const body = end ? sql.slice(0, end.index) : sql;
  return `${body} ${TIME_RANGE_UNUSED}${end?.[1] ? ';' : ''}`;
}

export function withoutTimeRangeUnused(sql: string): string {
  return sql.split(` ${TIME_RANGE_UNUSED}`).join('').split(TIME_RANGE_UNUSED).join('');
}
