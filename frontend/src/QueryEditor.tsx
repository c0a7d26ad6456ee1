import React, { ChangeEvent, useEffect, useRef, useState } from 'react';
import { QueryEditorProps } from '@grafana/data';
import { Alert, CodeEditor, InlineField, InlineFieldRow, Input, RadioButtonGroup } from '@grafana/ui';

import { DataSource } from './datasource';
import { missingTimeMacros } from './macros';
import { offsetError } from './offset';
import { DEFAULT_QUERY, FORMAT_OPTIONS, QueryFormat, TarnvikOptions, TarnvikQuery } from './types';

type Props = QueryEditorProps<DataSource, TarnvikQuery, TarnvikOptions>;

const LABEL_WIDTH = 10;

export function QueryEditor({ query, onChange, onRunQuery }: Props) {
  const sql = query.rawQuery ?? '';
  const format: QueryFormat = query.format === 'table' ? 'table' : 'time_series';

  // The editor's key bindings are registered once, at mount; they read the current query and
  // callbacks through this ref.
  const latest = useRef({ query, onChange, onRunQuery });
  latest.current = { query, onChange, onRunQuery };

  // A query saved before the editor existed may lack keys the backend reads; write them once.
  useEffect(() => {
    if (query.isRawQuery !== true || query.rawQuery === undefined || query.format === undefined) {
      onChange({ ...DEFAULT_QUERY, ...query, isRawQuery: true });
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Writes a change into the query model and runs the query, unless the offset is one the
  // backend would refuse: the field shows why, and running would only repeat it.
  const runWith = (change: Partial<TarnvikQuery>) => {
    const { query: current, onChange: write, onRunQuery: run } = latest.current;
    const next = { ...current, ...change, isRawQuery: true };
    write(next);
    if (!offsetError(next.offset ?? '')) {
      run();
    }
  };

  const [alias, setAlias] = useState(query.alias ?? '');
  const [offset, setOffset] = useState(query.offset ?? '');
  const offsetProblem = offsetError(offset);
  const missing = missingTimeMacros(sql);

  return (
    <div data-testid="tarnvik-query-editor">
      <CodeEditor
        value={sql}
        language="sql"
        height={160}
        showLineNumbers
        showMiniMap={false}
        onBlur={(value) => runWith({ rawQuery: value })}
        onSave={(value) => runWith({ rawQuery: value })}
        onEditorDidMount={(editor, monaco) => {
          editor.addCommand(monaco.KeyMod.CtrlCmd | monaco.KeyCode.Enter, () =>
            runWith({ rawQuery: editor.getValue() })
          );
        }}
      />
      <div style={{ fontSize: 12, opacity: 0.8, margin: '4px 0 8px' }} data-testid="tarnvik-sql-help">
        <code>$from</code> and <code>$to</code> become the start and end of the panel&apos;s time range in
        epoch milliseconds, e.g. <code>WHERE time &gt;= $from AND time &lt; $to</code>. Ctrl+Enter (or leaving
        the editor) runs the query.
      </div>
      {missing.length > 0 && (
        <Alert severity="warning" title="The query needs $from and $to" data-testid="tarnvik-macro-warning">
          The SQL lacks {missing.join(' and ')}; the data source refuses SQL without both macros.
        </Alert>
      )}
      <InlineFieldRow>
        <InlineField label="Format" labelWidth={LABEL_WIDTH}>
          <RadioButtonGroup<QueryFormat>
            options={FORMAT_OPTIONS}
            value={format}
            onChange={(value) => runWith({ format: value })}
          />
        </InlineField>
        {format === 'time_series' && (
          <InlineField
            label="Alias"
            labelWidth={LABEL_WIDTH}
            tooltip="Display name of each value column: $tag_NAME is the series' value in text column NAME, $field_name the column's name. Empty uses the column name."
          >
            <Input
              id="tarnvik-alias"
              width={32}
              value={alias}
              placeholder="$tag_host $field_name"
              onChange={(e: ChangeEvent<HTMLInputElement>) => setAlias(e.currentTarget.value)}
              onBlur={() => alias !== (query.alias ?? '') && runWith({ alias })}
            />
          </InlineField>
        )}
        <InlineField
          label="Offset"
          labelWidth={LABEL_WIDTH}
          tooltip="Shifts the time stamps of time series, e.g. 1h, -30m, +2d; units s, m, h, d"
          invalid={Boolean(offsetProblem)}
          error={offsetProblem}
        >
          <Input
            id="tarnvik-offset"
            width={12}
            value={offset}
            placeholder="1h"
            onChange={(e: ChangeEvent<HTMLInputElement>) => setOffset(e.currentTarget.value)}
            onBlur={() => offset !== (query.offset ?? '') && runWith({ offset })}
          />
        </InlineField>
      </InlineFieldRow>
    </div>
  );
}
