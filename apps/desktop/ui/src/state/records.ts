// The records of a chat's log as the page reads them: the stored log's and
// the live channel's alike.
export interface UiEvent {
  type: string;
  [field: string]: unknown;
}

export interface StreamRecord {
  seq: number;
  ts: string;
  event: UiEvent;
}

export interface TurnAnswer {
  session_id: string;
  first_seq: number;
  last_seq: number;
}
