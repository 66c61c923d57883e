// The Drive side of the panel. For now: the sign-in screen, and a first status view that every
// signed-in screen shows until the folder, spaces, files and settings screens take their place.

import { useEffect, useState } from "preact/hooks";
import { failureText, loginReal, syncStatus, type SyncStatus } from "../commands";
import { appStore, useAppStore } from "./store";

export function DriveModule() {
  const screen = useAppStore((s) => s.screen);
  return <div class="module module-drive">{screen === "login" ? <LoginScreen /> : <StatusSummary />}</div>;
}

function LoginScreen() {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [submitting, setSubmitting] = useState(false);

  const submit = async (event: Event) => {
    event.preventDefault();
    setError(null);
    setSubmitting(true);
    try {
      const session = await loginReal(email, password);
      const store = appStore.getState();
      store.setSession(session);
      store.setScreen("folder");
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <section class="card">
      <h1>Connexion</h1>
      <p class="muted">
        Connectez-vous avec votre compte Norvane. Vos espaces et droits d’accès seront chargés depuis Norvane Drive.
      </p>
      <form class="form" onSubmit={submit}>
        <label>
          Email
          <input
            type="email"
            placeholder="prenom.nom@exemple.fr"
            autoFocus
            required
            value={email}
            onInput={(e) => setEmail(e.currentTarget.value)}
          />
        </label>
        <label>
          Mot de passe
          <input
            type="password"
            placeholder="••••••••"
            required
            value={password}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
        </label>
        {error && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
        <div class="actions">
          <button type="submit" disabled={submitting}>
            {submitting ? "Connexion…" : "Se connecter"}
          </button>
        </div>
      </form>
    </section>
  );
}

const STATE_LABELS: Record<string, string> = {
  idle: "Synchronisé ✓",
  syncing: "Synchronisation…",
  paused: "En pause",
  error: "Erreurs de synchronisation",
  offline: "Hors ligne",
};

function StatusSummary() {
  const [status, setStatus] = useState<SyncStatus | null>(null);
  const syncRoot = useAppStore((s) => s.config?.sync_root ?? null);

  useEffect(() => {
    let shown = true;
    syncStatus().then(
      (answer) => shown && setStatus(answer),
      (failure) => console.warn("[Norvane Desktop] sync_status", failureText(failure)),
    );
    return () => {
      shown = false;
    };
  }, []);

  return (
    <section class="card">
      <h1>Synchronisation</h1>
      {status === null ? (
        <p>Lecture de l'état…</p>
      ) : (
        <>
          <p class={`sync-state sync-${status.state}`}>{STATE_LABELS[status.state] ?? ""}</p>
          <dl class="stats">
            <div>
              <dt>À envoyer</dt>
              <dd>{status.pending_uploads}</dd>
            </div>
            <div>
              <dt>À recevoir</dt>
              <dd>{status.pending_downloads}</dd>
            </div>
            <div>
              <dt>Conflits</dt>
              <dd>{status.conflicts}</dd>
            </div>
            <div>
              <dt>Erreurs</dt>
              <dd>{status.errors}</dd>
            </div>
          </dl>
        </>
      )}
      {syncRoot && (
        <p class="muted">
          Dossier : <code>{syncRoot}</code>
        </p>
      )}
    </section>
  );
}
