export function Frame() {
  return <div className="p-6 text-title">Korvane</div>;
}
