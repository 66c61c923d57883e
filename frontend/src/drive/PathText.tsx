import { Fragment } from "preact";

/**
 * A path in code style that wraps after its separators. The web view offers no line break after a
 * "/" by itself, so a long path would be cut inside a name ("Norvane D" / "rive"); an optional
 * break after each separator lets it wrap there first, and the stylesheet still breaks a single
 * name too long for the line. The text itself is unchanged (copying it gives the path).
 */
export function PathText(props: { path: string; class?: string }) {
  const parts = props.path.split("/");
  return (
    <code class={props.class}>
      {parts.map((part, i) =>
        i < parts.length - 1 ? (
          <Fragment key={i}>
            {part}/<wbr />
          </Fragment>
        ) : (
          part
        ),
      )}
    </code>
  );
}
