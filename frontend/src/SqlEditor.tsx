import React, { ReactNode, useRef } from 'react';
import { getTemplateSrv } from '@grafana/runtime';
import { Alert, CodeEditor } from '@grafana/ui';

import { sqlSuggestions } from './completion';
import { missingTimeMacros } from './macros';

interface Props {
  sql: string;
  // Called with the editor's text when it is left, saved or run with Ctrl+Enter.
  onCommit: (sql: string) => void;
  height?: number;
  help?: ReactNode;
}

// The SQL editor of every query the data source runs: panel, variable and annotation queries.
export function SqlEditor({ sql, onCommit, height = 160, help }: Props) {
  // The key binding is registered once, at mount; it reads the current callback through this.
  const commit = useRef(onCommit);
  commit.current = onCommit;
  const missing = missingTimeMacros(sql);

  return (
    <>
      <CodeEditor
        value={sql}
        language="sql"
        height={height}
        showLineNumbers
        showMiniMap={false}
        onBlur={(value) => commit.current(value)}
        onSave={(value) => commit.current(value)}
        getSuggestions={() => sqlSuggestions(getTemplateSrv().getVariables())}
        onEditorDidMount={(editor, monaco) => {
          // An action, not a command: Monaco keeps one command table for all its editors on a
          // page, where the editor mounted last would take every Ctrl+Enter.
          editor.addAction({
            id: 'tarnvik.run',
            label: 'Run query',
            keybindings: [monaco.KeyMod.CtrlCmd | monaco.KeyCode.Enter],
            run: () => commit.current(editor.getValue()),
          });
        }}
      />
      <div style={{ fontSize: 12, opacity: 0.8, margin: '4px 0 8px' }} data-testid="tarnvik-sql-help">
        <code>$from</code> and <code>$to</code> become the start and end of the time range in epoch milliseconds,
        e.g. <code>WHERE time &gt;= $from AND time &lt; $to</code>; every query must contain both. {help}
      </div>
      {missing.length > 0 && (
        <Alert severity="warning" title="The query needs $from and $to" data-testid="tarnvik-macro-warning">
          The SQL lacks {missing.join(' and ')}; the data source refuses SQL without both macros.
        </Alert>
      )}
    </>
  );
}
