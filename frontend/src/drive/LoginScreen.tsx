import { useEffect, useRef, useState } from "preact/hooks";
import { failureText, loginReal } from "../commands";
import { appStore } from "../app/store";
import { takeSessionNotice } from "./sessionNotice";
import { useShown } from "./useShown";

/** Sign-in: e-mail and password, then the folder choice. */
export function LoginScreen() {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  // A session that expired elsewhere says so here once, until the next attempt.
  const [error, setError] = useState<string | null>(() => takeSessionNotice());
  const [submitting, setSubmitting] = useState(false);
  const emailRef = useRef<HTMLInputElement>(null);
  const shown = useShown();

  useEffect(() => emailRef.current?.focus(), []);

  const submit = async (event: Event) => {
    event.preventDefault();
    setError(null);
    setSubmitting(true);
    try {
      // The program is signed in now, whether or not this screen is still shown.
      const session = await loginReal(email, password);
      const store = appStore.getState();
      store.setSession(session);
      store.setScreen("folder");
    } catch (failure) {
      if (shown()) setError(failureText(failure));
    } finally {
      if (shown()) setSubmitting(false);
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
            ref={emailRef}
            type="email"
            placeholder="prenom.nom@exemple.fr"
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
