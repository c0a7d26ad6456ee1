import { DataSourcePlugin } from '@grafana/data';

import { ConfigEditor } from './ConfigEditor';
import { DataSource } from './datasource';
import { QueryEditor } from './QueryEditor';
import { TarnvikOptions, TarnvikQuery } from './types';

export const plugin = new DataSourcePlugin<DataSource, TarnvikQuery, TarnvikOptions>(DataSource)
  .setConfigEditor(ConfigEditor)
  .setQueryEditor(QueryEditor);
