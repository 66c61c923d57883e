import { useEffect, useState } from "preact/hooks";
import { failureText } from "../commands";
import {
  clearNotifications,
  listNotifications,
  markNotificationsRead,
  notificationIcon,
  notificationModuleLabel,
  notificationTimeText,
  onNotification,
  type NotificationList,
} from "../services";

export const NOTIFICATION_REFRESH_MS = 15_000;

/** "Notifications", with the unread count in brackets when there is any. */
export function notificationHeading(unreadCount: number): string {
  return unreadCount > 0 ? `Notifications (${unreadCount})` : "Notifications";
}

/** The in-app notifications the program keeps, newest first. */
export function NotificationCenter() {
  const [list, setList] = useState<NotificationList | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [refresh] = useState(() => {
    let live = true;
    const run = async () => {
      try {
        const answer = await listNotifications();
        if (!live) return;
        setList(answer);
        setError(null);
      } catch (failure) {
        // The previous list stays on screen under the failure.
        if (live) setError(failureText(failure));
      }
    };
    return { run, stop: () => (live = false) };
  });

  useEffect(() => {
    void refresh.run();
    const timer = setInterval(() => void refresh.run(), NOTIFICATION_REFRESH_MS);
    const unsubscribe = onNotification(() => void refresh.run());
    return () => {
      refresh.stop();
      clearInterval(timer);
      unsubscribe();
    };
  }, []);

  const thenRefresh = (action: () => Promise<unknown>) => async () => {
    try {
      await action();
    } catch (failure) {
      console.warn("[Norvane Desktop] notifications", failureText(failure));
    }
    await refresh.run();
  };

  const unread = list?.unread_count ?? 0;
  const items = list?.items ?? [];

  return (
    <section class="card notification-center" aria-label="Centre de notifications">
      <div class="notification-heading">
        <h1>{notificationHeading(unread)}</h1>
        {list?.do_not_disturb_active && <span class="badge badge-dnd">Ne pas déranger</span>}
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {list && items.length === 0 ? (
        <p class="muted">Aucune notification.</p>
      ) : (
        <ul class="notification-list">
          {items.map((item) => (
            <li key={item.id}>
              <button
                type="button"
                class={item.read ? "notification-row" : "notification-row unread"}
                title={item.read ? undefined : "Marquer comme lue"}
                onClick={thenRefresh(() => markNotificationsRead(item.id))}
              >
                <span class="notification-icon" aria-hidden="true">
                  {notificationIcon(item.module)}
                </span>
                <span class="notification-text">
                  <strong>{item.title}</strong>
                  {item.body !== "" && <span class="notification-body">{item.body}</span>}
                  <span class="notification-meta">
                    {`${notificationModuleLabel(item.module)} · ${notificationTimeText(item.created_at)}`}
                  </span>
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
      <div class="actions">
        <button type="button" disabled={unread === 0} onClick={thenRefresh(() => markNotificationsRead())}>
          Tout marquer comme lu
        </button>
        <button type="button" class="secondary" disabled={items.length === 0} onClick={thenRefresh(clearNotifications)}>
          Vider
        </button>
      </div>
    </section>
  );
}
