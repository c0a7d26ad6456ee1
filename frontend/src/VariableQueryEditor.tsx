import React from 'react';
import { QueryEditorProps } from '@grafana/data';
import { Checkbox } from '@grafana/ui';

import type { DataSource } from './datasource';
import { ignoresTimeRange, TIME_RANGE_UNUSED, withoutTimeRangeUnused, withTimeRangeUnused } from './macros';
import { SqlEditor } from './SqlEditor';
import { TarnvikOptions, TarnvikQuery, toVariableQuery, VariableQuery } from './types';

type Props = QueryEditorProps<DataSource, TarnvikQuery, TarnvikOptions, VariableQuery>;

export function VariableQueryEditor({ query, onChange }: Props) {
  const model = toVariableQuery(query as VariableQuery | string);
  const sql = model.rawQuery ?? '';
  const write = (rawQuery: string) => onChange({ ...model, rawQuery });

  return (
    <div data-testid="tarnvik-variable-editor">
      <SqlEditor
        sql={sql}
        height={120}
        onCommit={(value) => value !== sql && write(value)}
        help={
          <>
            The values are the first column of the answer, in its order, each once; columns named{' '}
            <code>__text</code> and <code>__value</code> give a display text and a value apart. The query runs over
            the dashboard&apos;s time range.
          </>
        }
      />
      <Checkbox
        id="tarnvik-ignore-time-range"
        label="Ignore the time range"
        description={
          <>
            For a lookup that does not depend on the time range: appends <code>{TIME_RANGE_UNUSED}</code>, a comment
            that carries both macros and that the endpoint ignores.
          </>
        }
        value={ignoresTimeRange(sql)}
        onChange={(e: React.FormEvent<HTMLInputElement>) =>
          write(e.currentTarget.checked ? withTimeRangeUnused(sql) : withoutTimeRangeUnused(sql))
        }
      />
    </div>
  );
}
