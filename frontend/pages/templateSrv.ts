// A stand-in for Grafana's variable service (TemplateSrv of Grafana 10.4) as far as a data
// source meets it: replace() with its variable syntax ($name, ${name}, ${name:format},
// [[name]]), scoped variables, multi-value and "All" variables, and the formats a dashboard
// author names most. Like Grafana: a format named in the text wins over the one the caller
// passes; a format function gets the value (a list for several values) and the variable; an
// "All" selection stands for every option's value, or for a custom all value, which goes in
// unformatted; an unknown variable stays as written.
import type { ScopedVars } from '@grafana/data';

export interface TestVariable {
  name: string;
  label?: string;
  multi?: boolean;
  includeAll?: boolean;
  allValue?: string;
  current: string | string[];
  options?: string[];
}

const ALL = '$__all';
const VARIABLE = /\$(\w+)|\[\[(\w+?)(?::(\w+))?\]\]|\${(\w+)(?:\.([^:^}]+))?(?::([^}]+))?}/g;

const list = (v: unknown) => (Array.isArray(v) ? v : [v]).map(String);
const FORMATS: Record<string, (value: unknown) => string> = {
  raw: (v) => String(v),
  csv: (v) => list(v).join(','),
  pipe: (v) => list(v).join('|'),
  singlequote: (v) => list(v).map((s) => `'${s.replace(/'/g, "\\'")}'`).join(','),
  doublequote: (v) => list(v).map((s) => `"${s.replace(/"/g, '\\"')}"`).join(','),
  sqlstring: (v) => list(v).map((s) => `'${s.replace(/'/g, "''")}'`).join(','),
  glob: (v) => (Array.isArray(v) ? (v.length > 1 ? `{${v.join(',')}}` : String(v[0] ?? '')) : String(v)),
};

export class TestTemplateSrv {
  variables: TestVariable[] = [];

  getVariables() {
    return this.variables.map((v) => ({ ...v, type: 'custom', id: v.name }));
  }

  containsTemplate(target?: string) {
    return !!target && new RegExp(VARIABLE.source).test(target);
  }

  updateTimeRange() {}

  replace(target?: string, scopedVars?: ScopedVars, format?: string | Function): string {
    if (!target) {
      return target ?? '';
    }
    return target.replace(VARIABLE, (match, var1, var2, fmt2, var3, _path, fmt3) => {
      const name: string = var1 || var2 || var3;
      const fmt: string | Function | undefined = fmt2 || fmt3 || format;
      const scoped = scopedVars?.[name];
      if (scoped) {
        return this.formatValue(scoped.value, fmt, { name });
      }
      const variable = this.variables.find((v) => v.name === name);
      if (!variable) {
        return match;
      }
      let value: unknown = variable.current;
      if (list(value).includes(ALL)) {
        if (variable.allValue !== undefined) {
          return fmt2 || fmt3 ? this.formatValue(variable.allValue, fmt, variable) : variable.allValue;
        }
        value = (variable.options ?? []).filter((o) => o !== ALL);
      }
      return this.formatValue(value, fmt, variable);
    });
  }

  private formatValue(value: unknown, format: string | Function | undefined, variable: object): string {
    if (value === null || value === undefined) {
      return '';
    }
    if (typeof format === 'function') {
      return format(value, variable, (v: unknown) => FORMATS.glob(v));
    }
    const formatter = FORMATS[format ?? 'glob'];
    if (!formatter) {
      throw new Error(`the test variable service has no format ${format}`);
    }
    return formatter(value);
  }
}
