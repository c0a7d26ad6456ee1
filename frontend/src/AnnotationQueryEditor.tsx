import React, { useEffect } from 'react';
import { QueryEditorProps } from '@grafana/data';

import { SqlEditor } from './SqlEditor';
import { TarnvikQuery, toAnnotationTarget } from './types';

// The annotation's SQL, run as a table query over the dashboard's time range.
// Grafana hands it the annotation's target as the query (its props type is not exported).
export function AnnotationQueryEditor({
  query,
  onChange,
  annotation,
}: QueryEditorProps<any, TarnvikQuery> & { annotation?: { target?: unknown } }) {
  const model = toAnnotationTarget(query);
  const sql = model.rawQuery ?? '';
  // Grafana shows a new annotation's editor the default query without storing it, and an older
  // model may lack the table format; store the complete model once.
  useEffect(() => {
    if (!annotation?.target || query?.format !== 'table' || query?.isRawQuery !== true) {
      onChange(model);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return (
    <div data-testid="tarnvik-annotation-editor">
      <SqlEditor
        sql={sql}
        height={120}
        onCommit={(rawQuery) => rawQuery !== sql && onChange({ ...model, rawQuery })}
        help={
          <>
            Columns: <code>time</code> when the event starts (or else the first time column), <code>timeend</code>{' '}
            when it ends (optional, for a region), <code>text</code> its description and <code>tags</code> a
            comma-separated list.
          </>
        }
      />
    </div>
  );
}
