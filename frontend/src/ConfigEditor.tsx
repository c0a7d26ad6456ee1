import React, { ChangeEvent, useEffect, useState } from 'react';
import { DataSourcePluginOptionsEditorProps, DataSourceSettings } from '@grafana/data';
import { Alert, Field, FieldSet, Input, SecretInput, Switch } from '@grafana/ui';

import { TarnvikOptions, TarnvikSecureJsonData } from './types';

type Props = DataSourcePluginOptionsEditorProps<TarnvikOptions, TarnvikSecureJsonData>;
type Settings = DataSourceSettings<TarnvikOptions, TarnvikSecureJsonData>;

const WIDTH = 60;

// The backend refuses settings whose JSON data holds anything but strings ("error reading
// settings"), so the editor keeps only string members when it writes JSON data. That is also
// why it does not use Grafana's generic HTTP settings, which store booleans and numbers there.
export function stringsOnly(jsonData: object | undefined): TarnvikOptions {
  const out: Record<string, string> = {};
  for (const [key, value] of Object.entries(jsonData ?? {})) {
    if (typeof value === 'string') {
      out[key] = value;
    }
  }
  return out;
}

function nonStringKeys(jsonData: object | undefined): string[] {
  return Object.entries(jsonData ?? {})
    .filter(([, value]) => typeof value !== 'string' && value !== null && value !== undefined)
    .map(([key]) => key);
}

// The URL as it is saved: without surrounding white space, which would reach the HTTP client
// as part of the address, and without trailing slashes, since the backend appends
// /api/v2/sql to it as it is.
export function cleanUrl(url: string): string {
  return url.trim().replace(/\/+$/, '');
}

export function urlError(url: string): string | undefined {
  if (!url.trim()) {
    return 'The URL of the Tarnvik SQL endpoint is required';
  }
  if (!/^https?:\/\/[^/\s]+/i.test(url.trim())) {
    return 'Enter a URL with http:// or https://, for example http://tarnvik.example:8086';
  }
  return undefined;
}

export function ConfigEditor({ options, onOptionsChange }: Props) {
  const update = (change: Partial<Settings>) =>
    onOptionsChange({ ...options, jsonData: stringsOnly(options.jsonData), ...change });

  // The field shows what is typed; the settings always hold it cleaned, so that saving at
  // any moment saves a clean URL. A URL stored before (or provisioned) is cleaned as well.
  const [urlText, setUrlText] = useState(options.url ?? '');
  useEffect(() => {
    const stored = options.url ?? '';
    if (cleanUrl(stored) !== stored) {
      update({ url: cleanUrl(stored) });
    }
    setUrlText((text) => (cleanUrl(text) === cleanUrl(stored) ? text : cleanUrl(stored)));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [options.url]);
  // Errors wait until the field has been left once, unless a stored URL is being edited.
  const [touched, setTouched] = useState(Boolean(options.url));
  const urlProblem = touched ? urlError(urlText) : undefined;
  const dropped = nonStringKeys(options.jsonData);
  const passwordConfigured = Boolean(options.secureJsonFields?.basicAuthPassword);

  return (
    <>
      {dropped.length > 0 && (
        <Alert severity="warning" title="Settings the plugin cannot read">
          These settings are not text and will be removed when you save: {dropped.join(', ')}.
        </Alert>
      )}
      <FieldSet label="Connection">
        <Field
          label="URL"
          description="Address of the Tarnvik SQL-over-HTTP endpoint; queries are posted to /api/v2/sql under it"
          required
          invalid={Boolean(urlProblem)}
          error={urlProblem}
        >
          <Input
            id="tarnvik-url"
            width={WIDTH}
            value={urlText}
            placeholder="e.g. http://tarnvik.example:8086"
            onChange={(e: ChangeEvent<HTMLInputElement>) => {
              const text = e.currentTarget.value;
              setUrlText(text);
              if (cleanUrl(text) !== (options.url ?? '')) {
                update({ url: cleanUrl(text) });
              }
            }}
            onBlur={() => {
              setTouched(true);
              setUrlText(cleanUrl(urlText));
            }}
          />
        </Field>
        <Field label="Database" description="Database the SQL runs in; empty uses the endpoint's default">
          <Input
            id="tarnvik-database"
            width={WIDTH}
            value={options.jsonData?.database ?? ''}
            placeholder="e.g. metrics"
            onChange={(e: ChangeEvent<HTMLInputElement>) =>
              update({ jsonData: { ...stringsOnly(options.jsonData), database: e.currentTarget.value } })
            }
          />
        </Field>
      </FieldSet>
      <FieldSet label="Authentication">
        <Field label="Basic authentication" description="Send a user and password with every query">
          <Switch
            id="tarnvik-basic-auth"
            value={options.basicAuth}
            onChange={(e: React.FormEvent<HTMLInputElement>) => update({ basicAuth: e.currentTarget.checked })}
          />
        </Field>
        {options.basicAuth && (
          <>
            <Field label="User">
              <Input
                id="tarnvik-user"
                width={WIDTH}
                value={options.basicAuthUser ?? ''}
                placeholder="e.g. reader"
                onChange={(e: ChangeEvent<HTMLInputElement>) => update({ basicAuthUser: e.currentTarget.value })}
              />
            </Field>
            <Field label="Password" description="Stored encrypted; Grafana shows it only as configured">
              <SecretInput
                id="tarnvik-password"
                width={WIDTH}
                isConfigured={passwordConfigured}
                value={options.secureJsonData?.basicAuthPassword ?? ''}
                placeholder="password"
                onChange={(e: ChangeEvent<HTMLInputElement>) =>
                  update({
                    secureJsonData: { ...options.secureJsonData, basicAuthPassword: e.currentTarget.value },
                  })
                }
                onReset={() =>
                  update({
                    secureJsonFields: { ...options.secureJsonFields, basicAuthPassword: false },
                    secureJsonData: { ...options.secureJsonData, basicAuthPassword: '' },
                  })
                }
              />
            </Field>
          </>
        )}
      </FieldSet>
    </>
  );
}
