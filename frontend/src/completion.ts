import { CodeEditorSuggestionItem, CodeEditorSuggestionItemKind } from '@grafana/ui';

// Completion in the SQL editor: the time macros, the dashboard's variables and SQL keywords.
// Nothing is guessed about the endpoint's tables or columns.
const KEYWORDS = [
  'SELECT', 'FROM', 'WHERE', 'AND', 'OR', 'NOT', 'IN', 'IS', 'NULL', 'LIKE', 'BETWEEN', 'AS',
  'DISTINCT', 'GROUP BY', 'ORDER BY', 'HAVING', 'LIMIT', 'OFFSET', 'ASC', 'DESC', 'JOIN',
  'LEFT JOIN', 'INNER JOIN', 'ON', 'UNION', 'CASE', 'WHEN', 'THEN', 'ELSE', 'END', 'COUNT', 'SUM',
  'AVG', 'MIN', 'MAX', 'CAST',
];

export function sqlSuggestions(variables: Array<{ name: string; label?: string | null }>): CodeEditorSuggestionItem[] {
  const out: CodeEditorSuggestionItem[] = [
    { label: '$from', kind: CodeEditorSuggestionItemKind.Constant, detail: 'Start of the time range, epoch milliseconds' },
    { label: '$to', kind: CodeEditorSuggestionItemKind.Constant, detail: 'End of the time range, epoch milliseconds' },
  ];
  for (const v of variables) {
    if (v.name !== 'from' && v.name !== 'to') {
      out.push({ label: `$${v.name}`, kind: CodeEditorSuggestionItemKind.Property, detail: `Dashboard variable${v.label ? ` ${v.label}` : ''}` });
    }
  }
  // Grafana's editor matches what was typed by case, so each keyword comes in both cases.
  for (const k of KEYWORDS) {
    out.push({ label: k, kind: CodeEditorSuggestionItemKind.Method, detail: 'SQL keyword' });
    out.push({ label: k.toLowerCase(), kind: CodeEditorSuggestionItemKind.Method, detail: 'SQL keyword' });
  }
  return out;
}
