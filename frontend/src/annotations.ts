import { AnnotationEvent, AnnotationQuery, AnnotationSupport, DataFrame, Field, FieldType } from '@grafana/data';
import { Observable, of, throwError } from 'rxjs';

import { AnnotationQueryEditor } from './AnnotationQueryEditor';
import { ANNOTATION_SQL, TarnvikQuery, toAnnotationTarget } from './types';

// Annotation queries are table queries. Their columns map as in Grafana's SQL data sources:
// `time` (or else the first time column) is when the event starts, an optional `timeend`
// when it ends, `text` its description and `tags` a comma-separated list.
type TarnvikAnnotation = AnnotationQuery<TarnvikQuery>;

const named = (frame: DataFrame, name: string): Field | undefined =>
  frame.fields.find((f) => f.name.toLowerCase() === name);

export const NO_TIME_COLUMN = 'The annotation query returned no time column: name one time, or return a time stamp.';

export function eventsFromFrames(frames: DataFrame[]): AnnotationEvent[] {
  const events: AnnotationEvent[] = [];
  for (const frame of frames) {
    if (frame.fields.length === 0) {
      continue;
    }
    const time = named(frame, 'time') ?? frame.fields.find((f) => f.type === FieldType.time);
    if (!time) {
      throw new Error(NO_TIME_COLUMN);
    }
    const end = named(frame, 'timeend');
    const text = named(frame, 'text');
    const tags = named(frame, 'tags');
    for (let i = 0; i < time.values.length; i++) {
      const start = time.values[i];
      if (start === null || start === undefined) {
        continue;
      }
      const event: AnnotationEvent = { time: Number(start), text: String(text?.values[i] ?? '') };
      // The backend writes a missing end as the epoch; only an end after the start makes a region.
      const stop = Number(end?.values[i] ?? 0);
      if (stop > event.time!) {
        event.timeEnd = stop;
        event.isRegion = true;
      }
      const tagText = tags?.values[i];
      event.tags = typeof tagText === 'string' ? tagText.split(',').map((t) => t.trim()).filter(Boolean) : [];
      events.push(event);
    }
  }
  return events;
}

export const annotationSupport: AnnotationSupport<TarnvikQuery> = {
  QueryEditor: AnnotationQueryEditor,
  getDefaultQuery: () => toAnnotationTarget({ rawQuery: ANNOTATION_SQL }),
  prepareAnnotation: (json: TarnvikAnnotation & Partial<TarnvikQuery>): TarnvikAnnotation => {
    // An annotation saved with its SQL at the top level.
    if (!json.target && json.rawQuery !== undefined) {
      return { ...json, target: toAnnotationTarget({ rawQuery: json.rawQuery }) };
    }
    return json;
  },
  prepareQuery: (anno: TarnvikAnnotation) =>
    anno.target?.rawQuery?.trim() ? toAnnotationTarget(anno.target) : undefined,
  processEvents: (_anno: TarnvikAnnotation, frames: DataFrame[]): Observable<AnnotationEvent[] | undefined> => {
    try {
      return of(eventsFromFrames(frames));
    } catch (err) {
      return throwError(() => err);
    }
  },
};
