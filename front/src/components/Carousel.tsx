import { useCallback, useEffect, useState, type ReactNode } from "react";
import useEmblaCarousel from "embla-carousel-react";
import { usePlatform, useLocale } from "../app/context";

/**
 * A row that shows 4 items above 1024 px, 3 down to 464 px and 2 below, with
 * the next item peeking in; a swipe or an arrow moves two items.
 */
export function Carousel({ children, label }: { children: ReactNode[]; label: string }) {
  const { edgeToEdge } = usePlatform();
  const { t } = useLocale();
  const [ref, api] = useEmblaCarousel({ align: "start", slidesToScroll: 2, containScroll: "trimSnaps" });
  const [canPrev, setCanPrev] = useState(false);
  const [canNext, setCanNext] = useState(false);

  const update = useCallback(() => {
    if (!api) return;
    setCanPrev(api.canScrollPrev());
    setCanNext(api.canScrollNext());
  }, [api]);

  useEffect(() => {
    if (!api) return;
    update();
    api.on("select", update).on("reInit", update);
    return () => {
      api.off("select", update).off("reInit", update);
    };
  }, [api, update]);

  return (
    <div className="carousel" role="region" aria-roledescription="carousel" aria-label={label}>
      <div className="carousel-viewport" ref={ref}>
        <div className="carousel-track">
          {children.map((child, i) => (
            <div className="carousel-slide" key={i}>
              {child}
            </div>
          ))}
        </div>
      </div>
      {!edgeToEdge && (
        <>
          <button
            type="button"
            className="carousel-arrow carousel-arrow-left"
            aria-label={t("home.previous")}
            onClick={() => api?.scrollPrev()}
            hidden={!canPrev}
          />
          <button
            type="button"
            className="carousel-arrow carousel-arrow-right"
            aria-label={t("home.next")}
            onClick={() => api?.scrollNext()}
            hidden={!canNext}
          />
        </>
      )}
    </div>
  );
}
