import { DataFrame, FieldType } from '@grafana/data';

// After a time series run: when several value fields share one display name (with an empty
// alias each is named after its column, so three hosts show as cpu, cpu, cpu), the alias
// that tells them apart, built from the label names that came back. Undefined when the names
// differ already or there is nothing to tell them apart by.
export function suggestAlias(frames: DataFrame[]): string | undefined {
  const names = new Map<string, number>();
  const labelNames: string[] = [];
  for (const frame of frames) {
    for (const field of frame.fields) {
      if (field.type !== FieldType.number) {
        continue;
      }
      const name = field.config?.displayName ?? field.name;
      names.set(name, (names.get(name) ?? 0) + 1);
      for (const label of Object.keys(field.labels ?? {})) {
        if (!labelNames.includes(label)) {
          labelNames.push(label);
        }
      }
    }
  }
  const shared = [...names.values()].some((n) => n > 1);
  if (!shared || labelNames.length === 0) {
    return undefined;
  }
  return [...labelNames.map((l) => `$tag_${l}`), '$field_name'].join(' ');
}
