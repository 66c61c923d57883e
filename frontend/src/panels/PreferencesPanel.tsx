import { useEffect, useRef, useState } from "preact/hooks";
import { useAppStore, appStore } from "../app/store";
import { failureText, resetPwaSession } from "../commands";
import { PathText } from "../drive/PathText";
import { signOutAndReset } from "../drive/signOut";
import {
  applyPreferences,
  desktopNotify,
  loadPreferences,
  localDateTimeText,
  minutesToTimeText,
  moduleLabels,
  StartAtLoginFailure,
  timeTextToMinutes,
  type AppPreferences,
  type SwitchModule,
} from "../services";
import { checkForUpdate, readUpdateHistory, type UpdateCheckResult, type UpdateHistory } from "../update/seam";

export const POLL_INTERVAL_MIN = 5;
export const POLL_INTERVAL_MAX = 3600;
export const POLL_INTERVAL_FALLBACK = 60;
const SWITCH_ORDER: readonly SwitchModule[] = ["vorta", "mail", "todo", "drive"];

/** The interval the field sends: its number, or 60 when it is empty, zero or not a number. */
export function pollIntervalFromField(text: string): number {
  const value = Number(text);
  return text.trim() === "" || !value ? POLL_INTERVAL_FALLBACK : value;
}

/** What the panel says after an update check it started. */
export function updateResultText(result: UpdateCheckResult): string {
  switch (result.status) {
    case "up-to-date":
      return "Norvane Desktop est déjà à jour.";
    case "available":
      return `Mise à jour ${result.version ?? ""} disponible.`;
    case "installed":
      return `Mise à jour ${result.version ?? ""} installée. Redémarrage…`;
    case "unavailable":
      return "Recherche disponible uniquement dans l’app installée.";
    case "error":
      return `Erreur de mise à jour : ${result.message ?? ""}`;
  }
}

type Load = { state: "loading" } | { state: "failed"; error: string } | { state: "loaded" };

/** Account, notification switches, do-not-disturb, start at login, interval, update and session. */
export function PreferencesPanel() {
  const session = useAppStore((s) => s.session);
  const config = useAppStore((s) => s.config);
  const [load, setLoad] = useState<Load>({ state: "loading" });
  const [prefs, setPrefsState] = useState<AppPreferences | null>(null);
  const shown = useRef<AppPreferences | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [history, setHistory] = useState<UpdateHistory | null>(null);
  const [testSent, setTestSent] = useState(false);
  const [checking, setChecking] = useState(false);
  const [updateText, setUpdateText] = useState<string | null>(null);
  const [intervalDraft, setIntervalDraft] = useState<string | null>(null);
  const live = useRef(true);
  // The saves answered so far, and the latest answer: what the program holds.
  const answers = useRef<{ count: number; latest: AppPreferences | null }>({ count: 0, latest: null });

  const setPrefs = (p: AppPreferences) => {
    shown.current = p;
    setPrefsState(p);
  };

  const readHistory = () =>
    readUpdateHistory().then(
      (answer) => live.current && setHistory(answer),
      (failure) => console.warn("[Norvane Desktop] historique de mise à jour illisible", failure),
    );

  const loadAll = () => {
    setLoad({ state: "loading" });
    loadPreferences().then(
      (answer) => {
        if (!live.current) return;
        setPrefs(answer);
        setLoad({ state: "loaded" });
      },
      (failure) => live.current && setLoad({ state: "failed", error: failureText(failure) }),
    );
  };

  useEffect(() => {
    live.current = true;
    loadAll();
    void readHistory();
    return () => {
      live.current = false;
    };
  }, []);

  // Each change builds on the values shown at that moment and shows its copy at once; the answer
  // (the values as the program kept them) replaces it, a refusal puts back what was shown before.
  // Saves overlap: when a later save has been answered while this one was under way, what was shown
  // before this change is stale, and the latest answer is what the program holds.
  const change = (mutate: (copy: AppPreferences) => void) => {
    const before = shown.current;
    if (!before) return;
    const copy = structuredClone(before);
    mutate(copy);
    setPrefs(copy);
    setActionError(null);
    const answersBefore = answers.current.count;
    const answered = (stored: AppPreferences) => {
      answers.current = { count: answers.current.count + 1, latest: stored };
      setPrefs(stored);
    };
    applyPreferences(copy).then(
      (stored) => live.current && answered(stored),
      (failure) => {
        if (!live.current) return;
        if (failure instanceof StartAtLoginFailure) answered(failure.stored);
        else setPrefs(answers.current.count > answersBefore && answers.current.latest ? answers.current.latest : before);
        setActionError(failureText(failure));
      },
    );
  };

  const sendTest = () => {
    setTestSent(false);
    desktopNotify("system", "Notification de test", "Les notifications de Norvane Desktop fonctionnent.").then(
      () => live.current && setTestSent(true),
      (failure) => live.current && setActionError(failureText(failure)),
    );
  };

  const checkUpdate = async () => {
    setChecking(true);
    setUpdateText("Recherche de mise à jour…");
    try {
      const result = await checkForUpdate({ silent: false });
      if (!live.current) return;
      setUpdateText(updateResultText(result));
      await readHistory();
    } finally {
      if (live.current) setChecking(false);
    }
  };

  const signOut = async () => {
    try {
      await signOutAndReset();
    } catch (failure) {
      if (live.current) setActionError(failureText(failure));
      return;
    }
    appStore.getState().setActiveApp("drive");
  };

  const resetWebSession = async () => {
    setActionError(null);
    try {
      await resetPwaSession();
    } catch (failure) {
      if (live.current) setActionError(failureText(failure));
      return;
    }
    const store = appStore.getState();
    store.reset();
    store.setActiveApp("drive");
  };

  const dnd = prefs?.do_not_disturb;

  return (
    <section class="card preferences">
      <h1>Préférences</h1>

      <h2>Compte</h2>
      <dl class="preferences-account">
        <div>
          <dt>Compte</dt>
          <dd>{session?.user_email ?? "non connecté"}</dd>
        </div>
        <div>
          <dt>Appareil</dt>
          <dd>{config?.device_name || "—"}</dd>
        </div>
        <div>
          <dt>Dossier synchronisé</dt>
          <dd>{config?.sync_root ? <PathText path={config.sync_root} /> : "non défini"}</dd>
        </div>
        <div>
          <dt>API</dt>
          <dd>{config?.api_base_url ? <code>{config.api_base_url}</code> : "—"}</dd>
        </div>
      </dl>

      {actionError && (
        <p class="error" role="alert">
          {actionError}
        </p>
      )}

      {load.state === "loading" && <p class="muted">Chargement des préférences…</p>}
      {load.state === "failed" && (
        <div class="error" role="alert">
          <p>{`Impossible de charger les préférences : ${load.error}`}</p>
          <button type="button" onClick={loadAll}>
            Réessayer
          </button>
        </div>
      )}
      {load.state === "loaded" && prefs && dnd && (
        <>
          <h2>Notifications par module</h2>
          <div class="switches">
            {SWITCH_ORDER.map((module) => (
              <Switch
                key={module}
                label={`Notifications ${moduleLabels[module]}`}
                checked={prefs.notifications[module]}
                onChange={(on) => change((p) => void (p.notifications[module] = on))}
              />
            ))}
          </div>

          <h2>Ne pas déranger</h2>
          <div class="switches">
            <Switch
              label="Activer le mode ne pas déranger"
              checked={dnd.enabled}
              onChange={(on) => change((p) => void (p.do_not_disturb.enabled = on))}
            />
            <Switch
              label="Plage silencieuse programmée"
              checked={dnd.schedule_enabled}
              onChange={(on) => change((p) => void (p.do_not_disturb.schedule_enabled = on))}
            />
          </div>
          {dnd.schedule_enabled && (
            <div class="time-range">
              <TimeField
                label="De"
                minutes={dnd.start_minutes}
                onChange={(minutes) => change((p) => void (p.do_not_disturb.start_minutes = minutes))}
              />
              <TimeField
                label="à"
                minutes={dnd.end_minutes}
                onChange={(minutes) => change((p) => void (p.do_not_disturb.end_minutes = minutes))}
              />
            </div>
          )}
          <p class="muted">
            Pendant le mode ne pas déranger, les notifications restent visibles dans le centre de notifications mais ne s'affichent pas à l'écran.
          </p>

          <h2>Application</h2>
          <dl class="preferences-app">
            <div>
              <dt>Version installée</dt>
              <dd>{history?.currentVersion ?? "—"}</dd>
            </div>
            <div>
              <dt>Dernière mise à jour réussie</dt>
              <dd>
                {history?.lastCompleted
                  ? `Version ${history.lastCompleted.version} · ${localDateTimeText(history.lastCompleted.completedAt)}`
                  : "Aucune mise à jour OTA enregistrée"}
              </dd>
            </div>
          </dl>
          <div class="switches">
            <Switch
              label="Démarrer Norvane Desktop à l'ouverture de session"
              checked={prefs.launch_at_login}
              onChange={(on) => change((p) => void (p.launch_at_login = on))}
            />
          </div>
          <label class="interval">
            Vérifier les nouveautés toutes les
            <input
              type="number"
              min={POLL_INTERVAL_MIN}
              max={POLL_INTERVAL_MAX}
              value={intervalDraft ?? String(prefs.poll_interval_secs)}
              onInput={(e) => setIntervalDraft(e.currentTarget.value)}
              // Committed on change (blur, Enter, the arrows), never keystroke by keystroke:
              // typing 120 must not send 1 and 12 first.
              onChange={(e) => {
                const seconds = pollIntervalFromField(e.currentTarget.value);
                setIntervalDraft(null);
                change((p) => void (p.poll_interval_secs = seconds));
              }}
            />
            secondes
          </label>
          <div class="actions">
            <button type="button" onClick={sendTest}>
              Envoyer une notification de test
            </button>
            <button type="button" class="secondary" disabled={checking} onClick={() => void checkUpdate()}>
              {checking ? "Vérification…" : "Rechercher une mise à jour"}
            </button>
          </div>
          {testSent && <p class="success">Notification envoyée ✓</p>}
          {updateText && <p class="muted update-text">{updateText}</p>}
        </>
      )}

      {session && (
        <div class="actions">
          <button type="button" class="secondary" onClick={() => void signOut()}>
            Se déconnecter
          </button>
        </div>
      )}

      <h2>Session PWA</h2>
      <p class="muted">
        Réinitialise les cookies, le cache et le stockage local de Norvane web dans l'app desktop, sans supprimer les fichiers Drive locaux ni les préférences de sync.
      </p>
      <div class="actions">
        <button type="button" class="danger" onClick={() => void resetWebSession()}>
          Réinitialiser session PWA
        </button>
      </div>
    </section>
  );
}

function Switch(props: { label: string; checked: boolean; onChange: (on: boolean) => void }) {
  return (
    <label class="switch">
      <input type="checkbox" role="switch" checked={props.checked} onChange={(e) => props.onChange(e.currentTarget.checked)} />
      <span>{props.label}</span>
    </label>
  );
}

/** A minute of the day, shown as "HH:MM" and read back in minutes (an emptied field gives 0). */
function TimeField(props: { label: string; minutes: number; onChange: (minutes: number) => void }) {
  return (
    <label>
      {props.label}
      <input
        type="time"
        value={minutesToTimeText(props.minutes)}
        onChange={(e) => props.onChange(timeTextToMinutes(e.currentTarget.value))}
      />
    </label>
  );
}
