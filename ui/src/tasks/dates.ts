// The message list's date form for long lists: toLocaleDateString builds a new formatter on every
// call, which for a thousand rows costs more than rendering them, so each form is made once.

interface Forms {
  time: Intl.DateTimeFormat;
  day: Intl.DateTimeFormat;
  dayYear: Intl.DateTimeFormat;
}

const byLocale = new Map<string | undefined, Forms>();

function formsOf(locale: string | undefined): Forms {
  let f = byLocale.get(locale);
  if (!f) {
    f = {
      time: new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit" }),
      day: new Intl.DateTimeFormat(locale, { day: "numeric", month: "short" }),
      dayYear: new Intl.DateTimeFormat(locale, { day: "numeric", month: "short", year: "numeric" }),
    };
    byLocale.set(locale, f);
  }
  return f;
}

/** formatMessageDate's text: the time for today, else day and month, with the year when not this one. */
export function listDate(seconds: number | null, now: Date = new Date(), locale?: string): string {
  if (seconds === null) return "";
  const d = new Date(seconds * 1000);
  const f = formsOf(locale);
  const sameYear = d.getFullYear() === now.getFullYear();
  if (sameYear && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()) return f.time.format(d);
  return (sameYear ? f.day : f.dayYear).format(d);
}
