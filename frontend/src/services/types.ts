// Records of the program's preferences and notification commands, as their JSON answers them.

export type NotificationSwitches = {
  vorta: boolean;
  mail: boolean;
  todo: boolean;
  drive: boolean;
};

export type SwitchModule = keyof NotificationSwitches;

export interface DoNotDisturb {
  enabled: boolean;
  schedule_enabled: boolean;
  /** Minutes of the local day, 0 to 1439. */
  start_minutes: number;
  end_minutes: number;
}

export interface AppPreferences {
  notifications: NotificationSwitches;
  do_not_disturb: DoNotDisturb;
  launch_at_login: boolean;
  /** Sent back as it was read: the program keeps its own pause whatever it receives. */
  sync_paused?: boolean;
  poll_interval_secs: number;
}

export interface NotificationRecord {
  id: string;
  module: string;
  title: string;
  body: string;
  /** Unix seconds. */
  created_at: number;
  read: boolean;
  delivered_natively: boolean;
}

export interface NotificationList {
  /** Newest first. */
  items: NotificationRecord[];
  unread_count: number;
  do_not_disturb_active: boolean;
}
