// A page that plays Grafana around the data source's editors: it provides the Grafana
// packages, the theme and global styles, keeps the settings and the query model as Grafana's
// data source page and panel editor would, and shows what they would save. With
// ?plugin=module it loads the built module.js through an AMD `define`, as Grafana does,
// instead of the sources.
import * as React from 'react';
import * as ReactDOM from 'react-dom';
import { createRoot } from 'react-dom/client';
import * as grafanaData from '@grafana/data';
import * as grafanaRuntime from '@grafana/runtime';
import * as grafanaUi from '@grafana/ui';
import { from as observableFrom } from 'rxjs';

import { plugin as sourcePlugin } from '../src/module';

type AnyPlugin = grafanaData.DataSourcePlugin<any, any, any>;
type Settings = grafanaData.DataSourceSettings<Record<string, unknown>, Record<string, string>>;

const params = new URLSearchParams(location.search);
const themeMode = params.get('theme') === 'light' ? 'light' : 'dark';

// The packages Grafana hands to a plugin's AMD module.
const externals: Record<string, unknown> = {
  '@grafana/data': grafanaData,
  '@grafana/runtime': grafanaRuntime,
  '@grafana/ui': grafanaUi,
  react: React,
  'react-dom': ReactDOM,
};

function loadModule(url: string): Promise<AnyPlugin> {
  return new Promise((resolve, reject) => {
    const w = window as any;
    const define = (deps: string[], factory: (...args: unknown[]) => void) => {
      const exports: Record<string, unknown> = {};
      const args = deps.map((d) => {
        if (d === 'exports') {
          return exports;
        }
        if (!(d in externals)) {
          throw new Error(`module.js asks for ${d}, which Grafana does not provide`);
        }
        return externals[d];
      });
      factory(...args);
      resolve(exports.plugin as AnyPlugin);
    };
    define.amd = true;
    w.define = define;
    const script = document.createElement('script');
    script.src = url;
    // Monaco brings its own AMD loader, which steps aside while a global `define` exists; in
    // Grafana the plugin loader does not leave one behind either.
    script.onload = () => delete w.define;
    script.onerror = () => reject(new Error(`cannot load ${url}`));
    document.head.appendChild(script);
  });
}

// Grafana's settings as a new data source of this type starts with them.
const initialSettings: Settings = {
  id: 7,
  uid: 'tarnvik-test',
  orgId: 1,
  name: 'Tarnvik',
  type: 'norvex-tarnvik-backend-datasource',
  typeName: 'Tarnvik',
  typeLogoUrl: '',
  access: 'proxy',
  url: '',
  user: '',
  database: '',
  basicAuth: false,
  basicAuthUser: '',
  isDefault: false,
  jsonData: {},
  secureJsonFields: {},
  readOnly: false,
  withCredentials: false,
};

function instanceSettings(s: Settings): grafanaData.DataSourceInstanceSettings<any> {
  return {
    id: s.id,
    uid: s.uid,
    type: s.type,
    name: s.name,
    access: 'proxy',
    url: s.url,
    jsonData: s.jsonData,
    readOnly: false,
    meta: { id: s.type, name: s.name, type: 'datasource', backend: true, metrics: true } as any,
  };
}

// Template variables of the page's "dashboard"; tests set them through window.harness.
let variables: Record<string, string> = {};
const templateSrv = {
  getVariables: () => [],
  containsTemplate: (t?: string) => !!t && /\$\w+|\$\{\w+\}/.test(t),
  updateTimeRange: () => {},
  replace(target?: string) {
    return (target ?? '').replace(/\$(\w+)|\$\{(\w+)\}/g, (all, a, b) => variables[a ?? b] ?? all);
  },
};
grafanaRuntime.setTemplateSrv(templateSrv as unknown as grafanaRuntime.TemplateSrv);

// Grafana's fetch, reduced to what the data source uses: a POST to /api/ds/query whose answer
// the tests provide. Non-2xx answers fail the observable the way Grafana's FetchError does.
grafanaRuntime.setBackendSrv({
  fetch(options: grafanaRuntime.BackendSrvRequest) {
    return observableFrom(
      (async () => {
        const res = await fetch(options.url, {
          method: options.method ?? 'GET',
          headers: { 'Content-Type': 'application/json', ...(options.headers ?? {}) },
          body: options.data === undefined ? undefined : JSON.stringify(options.data),
        });
        const data = await res.json().catch(() => ({}));
        const response = { data, status: res.status, statusText: res.statusText, ok: res.ok, headers: res.headers, redirected: false, type: res.type, url: res.url, config: options };
        if (!res.ok) {
          throw { ...response, message: data?.message ?? res.statusText };
        }
        return response;
      })()
    );
  },
} as unknown as grafanaRuntime.BackendSrv);

function App({ plugin }: { plugin: AnyPlugin }) {
  const [settings, setSettings] = React.useState<Settings>(initialSettings);
  const [query, setQuery] = React.useState<Record<string, unknown>>({ refId: 'A' });
  const [runs, setRuns] = React.useState(0);
  const theme = React.useMemo(() => grafanaData.createTheme({ colors: { mode: themeMode } }), []);
  const datasource = React.useMemo(
    () => new plugin.DataSourceClass(instanceSettings(settings)),
    [plugin, settings]
  );
  const ConfigEditor = plugin.components.ConfigEditor!;
  const QueryEditor = plugin.components.QueryEditor!;

  // Grafana starts a new query from the data source's default query.
  React.useEffect(() => {
    setQuery((q) => ({ ...datasource.getDefaultQuery?.(grafanaData.CoreApp.PanelEditor), ...q }));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  React.useEffect(() => {
    const w = window as any;
    w.harness = {
      settings: () => settings,
      query: () => query,
      runs: () => runs,
      setVariables: (v: Record<string, string>) => (variables = v),
      setSettings: (change: Partial<Settings>) => setSettings((s) => ({ ...s, ...change })),
      // Marks the password as stored, as Grafana does after a save.
      markPasswordStored: () =>
        setSettings((s) => ({ ...s, secureJsonFields: { ...s.secureJsonFields, basicAuthPassword: true }, secureJsonData: {} })),
      applyTemplateVariables: (q: any) => datasource.applyTemplateVariables(q, {}),
      testDatasource: () => datasource.testDatasource(),
      runQuery: async (q: any, fromMs: number, toMs: number) => {
        const range = { from: grafanaData.dateTime(fromMs), to: grafanaData.dateTime(toMs), raw: { from: '', to: '' } };
        const request = { targets: [q], range, requestId: 'r', interval: '1m', intervalMs: 60000, maxDataPoints: 100, scopedVars: {}, timezone: 'utc', app: 'panel-editor', startTime: 0 };
        const response: grafanaData.DataQueryResponse = await new Promise((resolve, reject) => {
          let last: any;
          datasource.query(request).subscribe({ next: (v: any) => (last = v), error: reject, complete: () => resolve(last) });
        });
        return {
          error: response.error?.message ?? null,
          frames: response.data.map((f: grafanaData.DataFrame) => ({
            name: f.name,
            refId: f.refId,
            fields: f.fields.map((field) => ({ name: field.name, type: field.type, labels: field.labels ?? {}, displayName: field.config?.displayName, values: [...field.values] })),
          })),
        };
      },
    };
  }, [settings, query, runs, datasource]);

  const styles = {
    page: { maxWidth: 960, margin: '0 auto', padding: 24 },
    section: { marginBottom: 32 },
    saved: { fontSize: 12, whiteSpace: 'pre-wrap' as const, padding: 8, border: `1px solid ${theme.colors.border.weak}`, background: theme.colors.background.secondary },
  };

  return (
    <grafanaUi.ThemeContext.Provider value={theme}>
      <grafanaUi.GlobalStyles />
      <div style={styles.page}>
        <section style={styles.section} data-testid="config-section">
          <h2>Data sources / Tarnvik</h2>
          <ConfigEditor options={settings as any} onOptionsChange={(s: any) => setSettings(s)} />
        </section>
        <section style={styles.section} data-testid="query-section">
          <h3>Query A</h3>
          <QueryEditor
            datasource={datasource}
            query={query as any}
            onChange={(q: any) => setQuery(q)}
            onRunQuery={() => setRuns((n) => n + 1)}
          />
        </section>
        <section style={styles.section}>
          <h4>What Grafana would save</h4>
          <pre data-testid="options-json" style={styles.saved}>{JSON.stringify(settings, null, 1)}</pre>
          <pre data-testid="query-json" style={styles.saved}>{JSON.stringify(query, null, 1)}</pre>
          <div data-testid="runs">{runs}</div>
        </section>
      </div>
    </grafanaUi.ThemeContext.Provider>
  );
}

async function main() {
  const root = createRoot(document.getElementById('root')!);
  try {
    const plugin = params.get('plugin') === 'module' ? await loadModule('/module.js') : sourcePlugin;
    root.render(<App plugin={plugin} />);
  } catch (err) {
    root.render(<pre data-testid="load-error">{String(err)}</pre>);
  }
}

main();
