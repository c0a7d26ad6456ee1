import React, { ChangeEvent, useEffect, useRef, useState } from 'react';
import { QueryEditorProps } from '@grafana/data';
import { Alert, Button, InlineField, InlineFieldRow, Input, RadioButtonGroup } from '@grafana/ui';

import { suggestAlias } from './aliasHint';
import { DataSource } from './datasource';
import { offsetError } from './offset';
import { SqlEditor } from './SqlEditor';
import { DEFAULT_QUERY, FORMAT_OPTIONS, QueryFormat, TarnvikOptions, TarnvikQuery } from './types';

type Props = QueryEditorProps<DataSource, TarnvikQuery, TarnvikOptions>;

const LABEL_WIDTH = 10;

export function QueryEditor({ query, onChange, onRunQuery, data }: Props) {
  const sql = query.rawQuery ?? '';
  const format: QueryFormat = query.format === 'table' ? 'table' : 'time_series';

  // Callbacks registered once (the SQL editor's key binding) read the current props here.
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
  // The model may change from outside the fields (the alias hint, a query pasted in).
  useEffect(() => setAlias(query.alias ?? ''), [query.alias]);
  useEffect(() => setOffset(query.offset ?? ''), [query.offset]);
  const offsetProblem = offsetError(offset);
  // A table ignores the offset, yet the backend still refuses a bad one: the field stays
  // while it holds a value, so that it can be seen and cleared.
  const showOffset = format === 'time_series' || (query.offset ?? '') !== '';
  const aliasHint = format === 'time_series' && data?.series ? suggestAlias(data.series) : undefined;

  return (
    <div data-testid="tarnvik-query-editor">
      <SqlEditor
        sql={sql}
        onCommit={(value) => runWith({ rawQuery: value })}
        help={<>Ctrl+Enter (or leaving the editor) runs the query.</>}
      />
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
              placeholder="e.g. $tag_host $field_name"
              onChange={(e: ChangeEvent<HTMLInputElement>) => setAlias(e.currentTarget.value)}
              onBlur={() => alias !== (query.alias ?? '') && runWith({ alias })}
            />
          </InlineField>
        )}
        {showOffset && (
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
              placeholder="e.g. 1h"
              onChange={(e: ChangeEvent<HTMLInputElement>) => setOffset(e.currentTarget.value)}
              onBlur={() => offset !== (query.offset ?? '') && runWith({ offset })}
            />
          </InlineField>
        )}
      </InlineFieldRow>
      {format === 'table' && showOffset && (
        <div style={{ fontSize: 12, opacity: 0.8, margin: '0 0 8px' }} data-testid="tarnvik-offset-note">
          A table ignores the offset, but the data source still checks it: it must be a valid offset or empty.
        </div>
      )}
      {aliasHint && (
        <Alert severity="info" title="Series share one name" data-testid="tarnvik-alias-hint">
          The series of this query all show the same name in legends. An alias built from their labels tells them
          apart: <code>{aliasHint}</code>{' '}
          <Button size="sm" variant="secondary" onClick={() => runWith({ alias: aliasHint })}>
            Use this alias
          </Button>
        </Alert>
      )}
    </div>
  );
}
