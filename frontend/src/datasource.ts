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
import { lastValueFrom } from 'rxjs';

import { annotationSupport } from './annotations';
import { interpolateAlias, interpolateQuerySql } from './interpolation';
import { judgeProbe, PROBE_SQL } from './probe';
import { DEFAULT_QUERY, TarnvikOptions, TarnvikQuery } from './types';
import { TarnvikVariableSupport } from './variables';

export class DataSource extends DataSourceWithBackend<TarnvikQuery, TarnvikOptions> {
  constructor(instanceSettings: DataSourceInstanceSettings<TarnvikOptions>) {
    super(instanceSettings);
    this.variables = new TarnvikVariableSupport(this);
    this.annotations = annotationSupport;
  }

  getDefaultQuery(_app: CoreApp): Partial<TarnvikQuery> {
    return DEFAULT_QUERY;
  }

  filterQuery(query: TarnvikQuery): boolean {
    return !query.hide && !!query.rawQuery?.trim();
  }

  // Dashboard variables are replaced here, in the SQL as SQL literals and in the alias; $from
  // and $to stay for the backend, which replaces them with the query's own time range. Alert
  // rules run in the Grafana server without this step, so they get the SQL as written.
  applyTemplateVariables(query: TarnvikQuery, scopedVars: ScopedVars): TarnvikQuery {
    const templateSrv = getTemplateSrv();
    return {
      ...query,
      isRawQuery: true,
      rawQuery: interpolateQuerySql(query.rawQuery ?? '', templateSrv, scopedVars),
      ...(query.alias ? { alias: interpolateAlias(query.alias, templateSrv, scopedVars) } : {}),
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
    let response: DataQueryResponse;
    try {
      response = await lastValueFrom(this.query(request), { defaultValue: { data: [] } });
    } catch (err) {
      return { status: 'error', message: errorText(err) };
    }
    return judgeProbe(response, from.valueOf(), to.valueOf());
  }
}

function errorText(err: unknown): string {
  if (err && typeof err === 'object') {
    const e = err as { data?: { message?: string }; message?: string; statusText?: string };
    return e.data?.message || e.message || e.statusText || String(err);
  }
  return String(err);
}
