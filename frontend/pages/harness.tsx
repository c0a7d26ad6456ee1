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
import * as rxjs from 'rxjs';
import { from as observableFrom, lastValueFrom } from 'rxjs';

import { plugin as sourcePlugin } from '../src/module';
import { TestTemplateSrv, TestVariable } from './templateSrv';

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
  rxjs,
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

// Template variables of the page's "dashboard"; tests set them through window.harness, a
// plain text standing for a single-value variable with that value.
const templateSrv = new TestTemplateSrv();
grafanaRuntime.setTemplateSrv(templateSrv as unknown as grafanaRuntime.TemplateSrv);
const toVariables = (vars: Record<string, string | Omit<TestVariable, 'name'>>): TestVariable[] =>
  Object.entries(vars).map(([name, v]) => (typeof v === 'string' ? { name, current: v } : { name, ...v }));

const timeRange = (fromMs: number, toMs: number): grafanaData.TimeRange => ({
  from: grafanaData.dateTime(fromMs),
  to: grafanaData.dateTime(toMs),
  raw: { from: grafanaData.dateTime(fromMs), to: grafanaData.dateTime(toMs) },
});

// A request as Grafana's dashboard sends one, for `targets` over [fromMs, toMs].
function dashboardRequest(targets: unknown[], fromMs: number, toMs: number, app: string): grafanaData.DataQueryRequest<any> {
  return {
    targets, range: timeRange(fromMs, toMs), requestId: `r${Date.now()}`, interval: '1m', intervalMs: 60000,
    maxDataPoints: 100, scopedVars: {}, timezone: 'utc', app, startTime: Date.now(),
  } as grafanaData.DataQueryRequest<any>;
}

const plainFrames = (frames: grafanaData.DataFrame[]) =>
  frames.map((f) => ({
    name: f.name,
    refId: f.refId,
    fields: f.fields.map((field) => ({
      name: field.name, type: field.type, labels: field.labels ?? {}, displayName: field.config?.displayName,
      values: [...field.values],
    })),
  }));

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
  const [panelData, setPanelData] = React.useState<grafanaData.PanelData | undefined>(undefined);
  // A new query variable's query, as Grafana 10.4 starts one: an empty string.
  const [variableQuery, setVariableQuery] = React.useState<unknown>('');
  const [annotation, setAnnotation] = React.useState<Record<string, any>>({ name: 'Events', enable: true, iconColor: 'red' });
  const theme = React.useMemo(() => grafanaData.createTheme({ colors: { mode: themeMode } }), []);
  const datasource = React.useMemo(
    () => new plugin.DataSourceClass(instanceSettings(settings)),
    [plugin, settings]
  );
  const ConfigEditor = plugin.components.ConfigEditor!;
  const QueryEditor = plugin.components.QueryEditor!;
  const VariableEditor = (datasource.variables as any)?.editor;
  const annotations = datasource.annotations as grafanaData.AnnotationSupport<any> | undefined;
  const AnnotationEditor = annotations?.QueryEditor;
  // What Grafana's annotation editor gets: the stored annotation after prepareAnnotation, and
  // as its query the annotation's target laid over the default query (which is not stored).
  const preparedAnnotation: any = React.useMemo(
    () => (annotations?.prepareAnnotation ? annotations.prepareAnnotation(annotation) : annotation),
    [annotations, annotation]
  );
  const annotationTarget = { ...annotations?.getDefaultQuery?.(), ...(preparedAnnotation.target ?? { refId: 'Anno' }) };

  // Runs `targets` through the data source as a dashboard would, returning the last response.
  const run = (targets: unknown[], fromMs: number, toMs: number, app = 'dashboard'): Promise<grafanaData.DataQueryResponse> =>
    lastValueFrom(datasource.query(dashboardRequest(targets, fromMs, toMs, app)) as rxjs.Observable<grafanaData.DataQueryResponse>);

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
      setVariables: (v: Record<string, string | Omit<TestVariable, 'name'>>) => (templateSrv.variables = toVariables(v)),
      variableQuery: () => variableQuery,
      annotation: () => annotation,
      setAnnotation: (a: Record<string, any>) => setAnnotation(a),
      setSettings: (change: Partial<Settings>) => setSettings((s) => ({ ...s, ...change })),
      // Marks the password as stored, as Grafana does after a save.
      markPasswordStored: () =>
        setSettings((s) => ({ ...s, secureJsonFields: { ...s.secureJsonFields, basicAuthPassword: true }, secureJsonData: {} })),
      applyTemplateVariables: (q: any, scopedVars: grafanaData.ScopedVars = {}) => datasource.applyTemplateVariables(q, scopedVars),
      testDatasource: () => datasource.testDatasource(),
      runQuery: async (q: any, fromMs: number, toMs: number) => {
        const response = await run([q], fromMs, toMs, 'panel-editor');
        return { error: response.error?.message ?? null, frames: plainFrames(response.data) };
      },
      // The panel editor's run: the editor's query, whose answer the editor then gets as data.
      runPanel: async (fromMs: number, toMs: number) => {
        const response = await run([query], fromMs, toMs, 'panel-editor');
        setPanelData({ state: grafanaData.LoadingState.Done, series: response.data, timeRange: timeRange(fromMs, toMs) });
        return { error: response.error?.message ?? null, frames: plainFrames(response.data) };
      },
      // Grafana's variable refresh: the custom variable support's query over the dashboard's
      // range, with the variable's stored query as the only target.
      runVariableQuery: async (fromMs: number, toMs: number, stored: unknown = variableQuery) => {
        const support = datasource.variables as any;
        const request = dashboardRequest([stored], fromMs, toMs, 'dashboard');
        const response: grafanaData.DataQueryResponse = await lastValueFrom(support.query(request));
        return { error: response.error?.message ?? null, values: response.data };
      },
      // Grafana's annotation run: prepareAnnotation, prepareQuery, the query as refId Anno over
      // the dashboard's range, then processEvents on the frames.
      runAnnotation: async (fromMs: number, toMs: number, stored: any = annotation) => {
        const prepared = annotations!.prepareAnnotation ? annotations!.prepareAnnotation(stored) : stored;
        const target = annotations!.prepareQuery!(prepared);
        if (!target) {
          return { error: null, events: [] };
        }
        const response = await run([{ ...target, refId: 'Anno' }], fromMs, toMs);
        if (response.error) {
          return { error: response.error.message ?? null, events: [] };
        }
        try {
          const events = await lastValueFrom(annotations!.processEvents!(prepared, response.data));
          return { error: null, events };
        } catch (err) {
          return { error: String((err as Error).message ?? err), events: [] };
        }
      },
    };
  }, [settings, query, runs, datasource, variableQuery, annotation, annotations]);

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
            data={panelData}
            onChange={(q: any) => setQuery(q)}
            onRunQuery={() => setRuns((n) => n + 1)}
          />
        </section>
        {VariableEditor && (
          <section style={styles.section} data-testid="variable-section">
            <h3>Variable host: query</h3>
            <VariableEditor
              datasource={datasource}
              query={variableQuery}
              onChange={(q: unknown) => setVariableQuery(q)}
              onRunQuery={() => {}}
            />
          </section>
        )}
        {AnnotationEditor && (
          <section style={styles.section} data-testid="annotation-section">
            <h3>Annotation Events: query</h3>
            <AnnotationEditor
              datasource={datasource}
              query={annotationTarget}
              annotation={preparedAnnotation}
              onChange={(target: any) => setAnnotation((a) => ({ ...a, target }))}
              onAnnotationChange={(a: any) => setAnnotation(a)}
              onRunQuery={() => {}}
            />
          </section>
        )}
        <section style={styles.section}>
          <h4>What Grafana would save</h4>
          <pre data-testid="options-json" style={styles.saved}>{JSON.stringify(settings, null, 1)}</pre>
          <pre data-testid="query-json" style={styles.saved}>{JSON.stringify(query, null, 1)}</pre>
          <pre data-testid="variable-json" style={styles.saved}>{JSON.stringify(variableQuery, null, 1)}</pre>
          <pre data-testid="annotation-json" style={styles.saved}>{JSON.stringify(annotation, null, 1)}</pre>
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
