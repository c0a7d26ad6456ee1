import {
  CoreApp,
  DataQueryRequest,
  DataQueryResponse,
  DataSourceInstanceSettings,
  dateTime,
  ScopedVars,
  TestDataSourceResponse,
} from '@grafana/data';
import { DataSourceWithBackend, getTemplateSrv } from '@grafana/runtime';

import { interpolateSql } from './macros';
import { DEFAULT_QUERY, TarnvikOptions, TarnvikQuery } from './types';

// The probe that "Save & test" runs through the backend. The backend refuses health checks,
// so a query that uses both time macros (which every query must) and touches no table is the
// cheapest way to exercise the whole path: settings, endpoint, credentials and database.
export const PROBE_SQL = 'SELECT $from AS from_ms, $to AS to_ms';
export const PROBE_OK = 'Data source is working: the endpoint answered a probe query';

export class DataSource extends DataSourceWithBackend<TarnvikQuery, TarnvikOptions> {
  constructor(instanceSettings: DataSourceInstanceSettings<TarnvikOptions>) {
    super(instanceSettings);
  }

  getDefaultQuery(_app: CoreApp): Partial<TarnvikQuery> {
    return DEFAULT_QUERY;
  }

  filterQuery(query: TarnvikQuery): boolean {
    return !query.hide && !!query.rawQuery?.trim();
  }

  // Dashboard variables are replaced here; $from and $to stay for the backend, which
  // replaces them with the query's own time range.
  applyTemplateVariables(query: TarnvikQuery, scopedVars: ScopedVars): TarnvikQuery {
    const templateSrv = getTemplateSrv();
    return {
      ...query,
      isRawQuery: true,
      rawQuery: interpolateSql(query.rawQuery ?? '', (text) => templateSrv.replace(text, scopedVars)),
    };
  }

  async testDatasource(): Promise<TestDataSourceResponse> {
    const to = dateTime();
    const from = dateTime(to).subtract(5, 'minutes');
    const probe: TarnvikQuery = {
      refId: 'probe',
      rawQuery: PROBE_SQL,
      isRawQuery: true,
      format: 'table',
      alias: '',
      offset: '',
    };
    const request = {
      targets: [probe],
      range: { from, to, raw: { from: 'now-5m', to: 'now' } },
      requestId: `${this.uid}-test`,
      interval: '1m',
      intervalMs: 60_000,
      maxDataPoints: 1,
      scopedVars: {},
      timezone: 'utc',
      app: 'test',
      startTime: Date.now(),
    } as DataQueryRequest<TarnvikQuery>;
    try {
      const response = await lastResponse(this.query(request));
      const error = response.errors?.[0] ?? response.error;
      if (error) {
        return { status: 'error', message: error.message || 'The probe query failed' };
      }
      return { status: 'success', message: PROBE_OK };
    } catch (err) {
      return { status: 'error', message: errorText(err) };
    }
  }
}

// The last value of an observable, as a promise; kept here so that rxjs stays Grafana's own.
function lastResponse(source: {
  subscribe: (o: { next: (v: DataQueryResponse) => void; error: (e: unknown) => void; complete: () => void }) => unknown;
}): Promise<DataQueryResponse> {
  return new Promise((resolve, reject) => {
    let last: DataQueryResponse | undefined;
    source.subscribe({
      next: (v) => (last = v),
      error: reject,
      complete: () => (last ? resolve(last) : reject(new Error('The probe query returned nothing'))),
    });
  });
}

function errorText(err: unknown): string {
  if (err && typeof err === 'object') {
    const e = err as { data?: { message?: string }; message?: string; statusText?: string };
    return e.data?.message || e.message || e.statusText || String(err);
  }
  return String(err);
}
