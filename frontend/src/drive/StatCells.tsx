/** A row of counters: one cell per label, its count under it. */
export function StatCells({ class: className, label, cells }: { class: string; label?: string; cells: ReadonlyArray<readonly [string, number]> }) {
  return (
    <dl class={className} aria-label={label}>
      {cells.map(([name, count]) => (
        <div key={name}>
          <dt>{name}</dt>
          <dd>{count}</dd>
        </div>
      ))}
    </dl>
  );
}
