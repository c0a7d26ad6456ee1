import { CustomVariableSupport, DataFrame, DataQueryRequest, DataQueryResponse, MetricFindValue } from '@grafana/data';
import { map, Observable } from 'rxjs';

import type { DataSource } from './datasource';
import { toVariableQuery, VariableQuery } from './types';
import { VariableQueryEditor } from './VariableQueryEditor';

// Variable values from the table answer: the columns __text and __value when present (either
// one alone serves as both), otherwise the first column. Values keep the answer's order; a
// value seen before is left out, and so is a null cell, which names nothing.
export function toMetricFindValues(frames: DataFrame[]): MetricFindValue[] {
  const out: MetricFindValue[] = [];
  const seen = new Set<string>();
  for (const frame of frames) {
    const textField = frame.fields.find((f) => f.name === '__text');
    const valueField = frame.fields.find((f) => f.name === '__value');
    const texts = (textField ?? valueField ?? frame.fields[0])?.values;
    const values = (valueField ?? textField ?? frame.fields[0])?.values;
    if (!texts || !values) {
      continue;
    }
    for (let i = 0; i < values.length; i++) {
      if (values[i] === null || values[i] === undefined) {
        continue;
      }
      const value = String(values[i]);
      if (!seen.has(value)) {
        seen.add(value);
        out.push({ text: String(texts[i] ?? value), value });
      }
    }
  }
  return out;
}

export class TarnvikVariableSupport extends CustomVariableSupport<DataSource, VariableQuery> {
  editor = VariableQueryEditor;

  constructor(private readonly datasource: DataSource) {
    super();
  }

  // A table query over the request's range, which Grafana sets to the dashboard's; dashboard
  // variables in its SQL are replaced as in any query.
  query(request: DataQueryRequest<VariableQuery>): Observable<DataQueryResponse> {
    const targets = request.targets.map((t) => toVariableQuery(t as VariableQuery | string));
    return this.datasource.query({ ...request, targets }).pipe(
      map((response: DataQueryResponse) => ({ ...response, data: toMetricFindValues(response.data ?? []) }))
    );
  }
}
